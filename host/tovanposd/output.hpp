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
    // Lets go of the buttons that a program before this one left held on
    // the output; answers their numbers.
    virtual std::vector<int> release_held_buttons() { return {}; }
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
    // fd() is readable: reads what is there. Answers whether a screen
    // changed its size since (RandR: a resize, a rotation), which screens()
    // then tells.
    virtual bool drain() { return false; }
    // fd() broke, or was cut (kCutDisplay): nothing more is sent through
    // it. Answers what happened, for the log.
    virtual std::string forget() { return {}; }
    // Ends the output: the display connection, or every kernel device.
    virtual void close() = 0;
};

// The display output is a module of its own, loaded from the driver
// module's folder only when a display is asked for: with --uinput no X
// library is mapped at all. Its entries:
inline constexpr const char *kDisplayOutputFile = "tovanposd-x11.so";
// Connects to the display `name` (empty: $DISPLAY) and answers the output,
// for the caller to own, or nullptr with a one-line reason. `lost` is
// called when the connection breaks; it must not return.
inline constexpr const char *kOpenDisplay = "tovanposd_open_display";
using OpenDisplay = Output *(*)(const std::string &name, void (*lost)(), std::string &why);
// Cuts the connection when this program is waiting on the display at this
// moment: a display that takes nothing (its server hangs) would hold the
// wait for ever. Any wait on it then ends, as on a broken connection. Safe
// to call from any thread.
inline constexpr const char *kCutDisplay = "tovanposd_cut_display_if_waiting";
using CutDisplay = void (*)();

}  // namespace tovan::daemon
