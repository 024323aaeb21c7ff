// The live X display that tovanposd drives through the XTest extension. Kept
// apart so that no X library header meets the host interface header.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace tovan::daemon {

class XOutput {
public:
    XOutput() = default;
    ~XOutput();
    XOutput(const XOutput &) = delete;
    XOutput &operator=(const XOutput &) = delete;

    // Connects; on failure answers a one-line reason.
    bool open(const std::string &name, std::string &why);
    // Width and height of each screen.
    std::vector<std::pair<int, int>> screens() const;
    int fd() const;
    // Moves the pointer / presses or releases a button, and flushes at once.
    void motion(int x, int y);
    void button(int button, bool down);
    // Reads and drops whatever the display sent.
    void drain();
    void close();

private:
    _XDisplay *display_ = nullptr;
};

}  // namespace tovan::daemon
