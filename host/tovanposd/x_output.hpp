// The live X display that tovanposd drives through the XTest extension. Kept
// apart so that no X library header meets the host interface header.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "output.hpp"

struct _XDisplay;
struct xcb_connection_t;

namespace tovan::daemon {

class XOutput final : public Output {
public:
    XOutput() = default;
    ~XOutput() override;
    XOutput(const XOutput &) = delete;
    XOutput &operator=(const XOutput &) = delete;

    // Connects; on failure answers a one-line reason. `lost` is called when
    // the connection breaks; it must not return (Xlib ends the process if
    // it does).
    bool open(const std::string &name, std::string &why, void (*lost)());
    std::vector<std::pair<int, int>> screens() const override;
    int fd() const override;
    // Every panel moves the display's one core pointer.
    bool attach(int, const PanelInfo &, std::string &) override { return true; }
    void motion(int panel, int screen, int x, int y) override;
    void button(int panel, int button, bool down) override;
    // Events are queued as they come and leave when the server goes idle.
    void end_report(int) override {}
    void flush() override;
    // The buttons the display's XTest device still holds.
    std::vector<int> release_held_buttons() override;
    // See kCutDisplay.
    static void cut_if_waiting();
    // Reads whatever the display sent; answers whether a screen changed
    // its size (RandR: a resize, a rotation) since.
    bool drain() override;
    std::string forget() override;
    void close() override;

private:
    _XDisplay *display_ = nullptr;
    xcb_connection_t *connection_ = nullptr;  // the same connection, through XCB
    bool lost_ = false;
    int randr_event_ = -1;  // RandR's first event code, -1 without RandR
};

}  // namespace tovan::daemon
