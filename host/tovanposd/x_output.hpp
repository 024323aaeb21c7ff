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
    // Releases the buttons that the display's XTest device still holds (a
    // program before this one ended with a button down and was not let go);
    // answers their numbers.
    std::vector<int> release_held_buttons();
    std::vector<std::pair<int, int>> screens() const override;
    int fd() const override;
    // Every panel moves the display's one core pointer.
    bool attach(int, const PanelInfo &, std::string &) override { return true; }
    void motion(int panel, int screen, int x, int y) override;
    void button(int panel, int button, bool down) override;
    // Events are queued as they come and leave when the server goes idle.
    void end_report(int) override {}
    void flush() override;
    // The connection is broken: nothing more is sent on it.
    void forget() { lost_ = true; }
    // Cuts the connection when this program is waiting on the display at
    // this moment: a display that takes nothing (its server hangs) would
    // hold the wait for ever. Any wait on it then ends, as on a broken
    // connection. Safe to call from any thread.
    static void cut_if_waiting();
    // Whether cut_if_waiting() cut the connection.
    static bool was_cut();
    void drain() override;
    void close() override;

private:
    _XDisplay *display_ = nullptr;
    xcb_connection_t *connection_ = nullptr;  // the same connection, through XCB
    bool lost_ = false;
};

}  // namespace tovan::daemon
