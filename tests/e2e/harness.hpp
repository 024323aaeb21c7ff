// What the end-to-end tests start and watch: an X server of their own
// (Xvfb on a free display), child processes with their output captured, and
// an X client that reads the pointer and sees button events on the root
// window. The tests run in a private mount namespace with their own /tmp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct _XDisplay;

namespace e2e {

using namespace std::chrono_literals;

// Waits until `pred` holds, looking every 10 ms; false when `limit` passes
// first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The byte the bridge file /tmp/dori holds, or -99 when it cannot be read.
int bridge_byte();

// Waits until a driver has switched a device on: the bridge is made last,
// after the panel's port is set up and cleared of what came before.
bool device_on(std::chrono::milliseconds limit = 5s);

// CPU time a process used so far, in microseconds; times it was switched
// out so far (it slept, or was made to give way): each wake-up of a waiting
// process counts one.
long process_cpu_us(pid_t pid);
long process_switches(pid_t pid);
// Bytes a process has taken so far by its read calls, whatever it read.
long process_bytes_read(pid_t pid);

// Whether this process is the machine's root, not root of a user namespace
// of its own: only that may start X.Org or act as another user.
bool real_root();

// A child process; its standard output and error are kept in files.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string> &argv, const std::string &out_path,
          const std::string &err_path);
    ~Child();
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends a signal and waits for the exit; answers the exit status, or
    // 128 + signal when it was killed.
    int stop(int sig = 15, std::chrono::milliseconds limit = 5s);
    // Waits for the exit; -1 on time-out.
    int wait(std::chrono::milliseconds limit = 10s);
    std::string out() const;
    std::string err() const;
    // Waits until the standard output holds `text`.
    bool wait_out(const std::string &text, std::chrono::milliseconds limit = 5s) const;
    // CPU time the process used so far, in milliseconds.
    long cpu_ms() const;
    // Times the process was switched out so far (it slept, or was made to
    // give way): each wake-up of a waiting process counts one.
    long switches() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// Xvfb on a display number it chooses itself; `more_screens` adds screens
// after the first ("800x600x24").
class XServer {
public:
    explicit XServer(int width = 1024, int height = 768,
                     const std::vector<std::string> &more_screens = {});
    // Ends the server at once, as a crash would.
    void kill();
    // Stops the server (SIGSTOP), as a hung one: it takes no request until
    // it is resumed.
    void pause();
    void resume();
    ~XServer();
    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The sections of an X.Org configuration that give it a display: the dummy
// video driver and one Screen "screen" of this size. Devices are only
// those of the configuration (no hot-plugged ones).
std::string xorg_screen_config(int width = 1024, int height = 768);

// What X.Org reads: its xorg.conf, and the files of its xorg.conf.d
// (name, text).
struct XorgConfig {
    std::string conf;
    std::vector<std::pair<std::string, std::string>> conf_d;
    // A new server generation whenever the last client leaves, as X.Org
    // does by default (else -noreset).
    bool resets = false;
};

// X.Org with the dummy video driver and the tovanpos driver file in a
// module folder of its own. The test is its parent: it is reaped, not left
// a zombie.
class XorgServer {
public:
    XorgServer(const std::string &dir, const XorgConfig &config);
    // A 1024x768 screen and `input_devices`: InputDevice sections, one with
    // the Identifier "panel" (the core pointer); `more_inputs` are
    // ServerLayout lines for the others.
    XorgServer(const std::string &dir, const std::string &input_devices,
               const std::string &more_inputs = "", bool resets = false);
    ~XorgServer();
    XorgServer(const XorgServer &) = delete;
    XorgServer &operator=(const XorgServer &) = delete;
    const std::string &display() const { return display_; }
    std::string log() const;
    long cpu_ms() const;
    bool running() const;
    pid_t pid() const { return pid_; }

private:
    std::string log_path() const { return dir_ + "/Xorg.log"; }
    pid_t pid_ = -1;
    std::string dir_, display_;
};

struct ButtonEvent {
    bool press;
    unsigned button;
    int x, y;
    bool operator==(const ButtonEvent &) const = default;
};

// An X client that watches the root window.
class Watcher {
public:
    explicit Watcher(const std::string &display);
    ~Watcher();
    std::pair<int, int> pointer();
    // The width and height of the first screen.
    std::pair<int, int> screen_size();
    // The screen the pointer is on, and its position there.
    std::tuple<int, int, int> pointer_on_screen();
    // The buttons held down on the display, as a mask: bit 0 button 1.
    unsigned buttons_down();
    // Waits until the pointer is at (x, y).
    bool wait_pointer(int x, int y, std::chrono::milliseconds limit = 3s);
    // Button events seen so far (waits up to `limit` for `count` of them).
    std::vector<ButtonEvent> buttons(std::size_t count, std::chrono::milliseconds limit = 3s);
    // Forgets the button events seen so far, and those waiting.
    void forget_buttons() {
        buttons(0, std::chrono::milliseconds(0));
        seen_.clear();
    }
    _XDisplay *display() { return display_; }

    // The top-level window with this title, or 0; waits for it to be
    // mapped.
    unsigned long find_window(const std::string &title, std::chrono::milliseconds limit = 5s);
    // Position and size of a window on the root.
    struct Box {
        int x, y, width, height;
    };
    Box geometry(unsigned long window);
    // A click of button 1 at a root position, through XTest.
    void click(int x, int y);
    // Moves the pointer, through XTest.
    void move(int x, int y);
    // Presses and releases a key, by its keysym name ("Escape"), through
    // XTest.
    void key(const char *name);
    // A round trip to the server.
    void sync();
    // The pixels a window shows, as read from the screen.
    std::vector<unsigned long> image(unsigned long window, int from_x = 0, int width = -1);
    // A window of this client's own over the whole screen, mapped.
    unsigned long cover_screen();
    // Whether `upper` is stacked above `lower` among the root's children.
    bool stacked_above(unsigned long upper, unsigned long lower);
    // The _MOTIF_WM_HINTS of a window (flags, functions, decorations, ...).
    std::vector<long> motif_hints(unsigned long window);
    // Asks a window to close, as a window manager does (WM_DELETE_WINDOW).
    void request_close(unsigned long window);
    // The atoms of a property of type ATOM, by name.
    std::vector<std::string> atoms(unsigned long window, const char *property);
    // A window of this client's own, mapped and holding the input focus.
    unsigned long focused_window();
    unsigned long focus();

private:
    _XDisplay *display_ = nullptr;
    std::vector<ButtonEvent> seen_;
};

// A simulated panel's line mounted over a fixed port path (such as
// /dev/ttyS3 in the private namespace), for as long as this object lives.
class PortMount {
public:
    PortMount(const std::string &line, const std::string &port);
    ~PortMount();
    PortMount(const PortMount &) = delete;
    PortMount &operator=(const PortMount &) = delete;

private:
    std::string port_;
};

// GTK and fontconfig keep memory to the end of a process by design: a
// sanitizer build of mbexpad is not asked to account for theirs.
inline constexpr const char *kToolkitLeaksAtExit = "ASAN_OPTIONS=detect_leaks=0";

// The built programs, the module and the X.Org driver file.
std::string bin(const std::string &name);
std::string module_path();
std::string xorg_driver_path();

// Writes a file.
void write_file(const std::string &path, const std::string &text);

// Writes pixels as Watcher::image reads them (0xRRGGBB) into a PNG file.
bool write_png(const std::string &path, const std::vector<unsigned long> &pixels, int width,
               int height);

}  // namespace e2e
