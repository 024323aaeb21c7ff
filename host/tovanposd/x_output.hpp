// The live X display that tovanposd drives through the XTest extension. Kept
// apart so that no X library header meets the host interface header.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct _XDisplay;
struct xcb_connection_t;

namespace tovan::daemon {

class XOutput {
public:
    XOutput() = default;
    ~XOutput();
    XOutput(const XOutput &) = delete;
    XOutput &operator=(const XOutput &) = delete;

    // Connects; on failure answers a one-line reason. `lost` is called when
    // the connection breaks; it must not return (Xlib ends the process if
    // it does).
    bool open(const std::string &name, std::string &why, void (*lost)());
    // Width and height of each screen.
    std::vector<std::pair<int, int>> screens() const;
    int fd() const;
    // Moves the pointer to a position of a screen / presses or releases a
    // button; flush() sends what is queued.
    void motion(int screen, int x, int y);
    void button(int button, bool down);
    void flush();
    // The connection is broken: nothing more is sent on it.
    void forget() { lost_ = true; }
    // Reads and drops whatever the display sent.
    void drain();
    void close();

private:
    _XDisplay *display_ = nullptr;
    xcb_connection_t *connection_ = nullptr;  // the same connection, through XCB
    bool lost_ = false;
};

}  // namespace tovan::daemon
