// Where tovanposd sends the events the module posts: a live X display
// through XTEST (XOutput), or one kernel input device per panel through
// uinput (UinputOutput). The server converts and places every position
// before it reaches an output; an output only delivers.
//
// Kept free of the host interface header: the X output includes X's own
// headers, whose names clash with it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovan::daemon {

// What an output learns of a panel when it is switched on.
struct PanelInfo {
    std::string name;  // the panel's DeviceName
    std::string port;  // the path of the port it reads
    // The module's valuator axes, x then y: the raw bounds that land on the
    // screen's edges, and raw units per metre (0 when not given).
    struct Axis {
        int min = 0, max = 0, resolution = 0;
    } axes[2];
};

// Panels are named by their index in the configuration, from 0. Every member
// is called from the server's one thread.
class Output {
public:
    virtual ~Output() = default;

    // Width and height of each screen the module's conversion maps onto.
    virtual std::vector<std::pair<int, int>> screens() const = 0;
    // A descriptor the server watches for the output's own input (the
    // display's connection), or -1 for none.
    virtual int fd() const { return -1; }
    // The panel was switched on. Answers false, with a one-line reason, when
    // the output cannot take its events; the server then tries again later.
    virtual bool attach(int panel, const PanelInfo &info, std::string &why) = 0;
    // A position within a screen of screens(), and a button 1..3.
    virtual void motion(int panel, int screen, int x, int y) = 0;
    virtual void button(int panel, int button, bool down) = 0;
    // What the panel posted since the last call is one report: one read of
    // the port, or its switch-off.
    virtual void end_report(int panel) = 0;
    // The server goes idle: whatever is queued leaves now.
    virtual void flush() {}
    // fd() is readable: reads and drops what is there.
    virtual void drain() {}
    // Ends the output: the display connection, or every kernel device.
    virtual void close() = 0;
};

}  // namespace tovan::daemon
