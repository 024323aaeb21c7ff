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
    // Releases the buttons that the display's XTest device still holds (a
    // program before this one ended with a button down and was not let go);
    // answers their numbers.
    std::vector<int> release_held_buttons();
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
    // Cuts the connection when this program is waiting on the display at
    // this moment: a display that takes nothing (its server hangs) would
    // hold the wait for ever. Any wait on it then ends, as on a broken
    // connection. Safe to call from any thread.
    static void cut_if_waiting();
    // Whether cut_if_waiting() cut the connection.
    static bool was_cut();
    // Reads and drops whatever the display sent.
    void drain();
    void close();

private:
    _XDisplay *display_ = nullptr;
    xcb_connection_t *connection_ = nullptr;  // the same connection, through XCB
    bool lost_ = false;
};

}  // namespace tovan::daemon
