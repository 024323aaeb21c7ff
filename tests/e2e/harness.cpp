/*
 * Test harness for end-to-end runs: it reads per-process counters from /proc, spawns and reaps
 * child programs with their output sent to files, bind-mounts one path over another, and starts
 * throwaway X servers, either Xvfb or Xorg with the dummy video driver and a copied input driver.
 * Each server reports the display it chose through a pipe, and that display string is what a
 * Watcher opens. The Watcher is an Xlib client that injects input through XTest and reads back
 * pointer position, button events, windows, properties, focus and pixels. Waits are built on
 * `eventually`, which retries a predicate until it holds or a time limit passes.
 */
#include "harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Spawned children get this process's environment through this pointer.
extern char **environ;

namespace e2e {

namespace {

// A missing or unreadable file yields an empty string, because the stream fails and the iterator
// range is empty; callers parse that as zero or not found.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Answers microseconds. If the file cannot be read, the stream extracts nothing and the result is
// 0.
long process_cpu_us(pid_t pid) {
    // The scheduler's count in nanoseconds: finer than the clock ticks of
    // /proc/PID/stat.
    std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
    long ns = 0;
    stat >> ns;
    return ns / 1000;
}

// Both the voluntary_ctxt_switches and nonvoluntary_ctxt_switches lines contain "ctxt_switches:",
// so the total is their sum. A missing process gives 0.
long process_switches(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// substr(6) skips "rchar:", and stol skips the whitespace after it. Answers -1 when no rchar line
// is present, for example when the file cannot be read.
long process_bytes_read(pid_t pid) {
    std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Answers the first byte of the file as a signed value, or -99 when the file cannot be opened or
// is empty. Callers treat -99 as "no byte".
int bridge_byte() {
    const int fd = open("/tmp/dori", O_RDONLY | O_CLOEXEC);
    signed char b = -99;
    if (fd >= 0) {
        if (pread(fd, &b, 1, 0) != 1)
            b = -99;
        close(fd);
    }
    return b;
}

// Polls the byte until it is something other than -99 or the limit runs out.
bool device_on(std::chrono::milliseconds limit) {
    return eventually([] { return bridge_byte() != -99; }, limit);
}

// True only for euid 0 with an identity map of the full 32-bit id range, "0 0 4294967295", which
// is the mapping outside any user namespace. A root user inside a namespace maps a smaller range
// and fails this check.
bool real_root() {
    std::istringstream map(read_file("/proc/self/uid_map"));
    long inside = -1, outside = -1, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295L;
}

std::string bin(const std::string &name) {
    return std::string(TOVAN_BIN_DIR) + "/" + name;
}
std::string module_path() {
    return TOVANPOS_MODULE;
}
// Empty when the build does not define the driver path; XorgServer's copy_file then throws.
std::string xorg_driver_path() {
#ifdef TOVAN_XORG_DRIVER
    return TOVAN_XORG_DRIVER;
#else
    return {};
#endif
}

// Truncates any existing file. A failure to open is silently ignored.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// pixels must hold width*height values in row-major order, as Watcher::image produces them. RGB24
// keeps each pixel in a 32-bit word with the top byte unused, so a 24-bit X pixel such as 0xRRGGBB
// copies straight in. For example, with width 4 the pixel at x=2, y=1 comes from index 6.
bool write_png(const std::string &path, const std::vector<unsigned long> &pixels, int width,
               int height) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // The flush before writing directly into the buffer and the mark_dirty after it are the order
    // Cairo requires for direct access.
    cairo_surface_flush(surface);
    unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            reinterpret_cast<std::uint32_t *>(data + y * stride)[x] =
                static_cast<std::uint32_t>(pixels[static_cast<std::size_t>(y) * width + x]);
    cairo_surface_mark_dirty(surface);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

// stdin is /dev/null, and stdout and stderr are truncated into the given files, so out() and err()
// read only this run. argv[0] is used as a path with no PATH lookup. The char pointers borrow
// argv's strings, which stay alive through the spawn call.
Child::Child(const std::vector<std::string> &argv, const std::string &out_path,
             const std::string &err_path)
    : out_path_(out_path), err_path_(err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The file actions are already destroyed here, so the throw leaks nothing.
    if (r != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

// A status_ below zero means no exit status has been collected yet, so the child may still be
// alive and is killed and reaped. A child that was already reaped is left alone.
Child::~Child() {
    if (pid_ > 0 && status_ < 0)
        stop(SIGKILL);
}

Child::Child(Child &&other) noexcept {
    *this = std::move(other);
}

// Move is a swap: the source ends up with this object's former state, and its destructor then
// cleans up that state instead.
Child &Child::operator=(Child &&other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(status_, other.status_);
    std::swap(out_path_, other.out_path_);
    std::swap(err_path_, other.err_path_);
    return *this;
}

// Reaps without blocking. The status is recorded as the exit code, or 128 plus the signal number,
// so a child killed by SIGKILL (9) gives 137. Once recorded, the pid is never waited on again.
bool Child::running() {
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Answers -1 when the child has not ended within the limit, otherwise the status recorded by
// running().
int Child::wait(std::chrono::milliseconds limit) {
    if (!eventually([this] { return !running(); }, limit))
        return -1;
    return status_;
}

// Signals only a child that is still running. If the child outlives the limit, it gets SIGKILL and
// a second wait of the same length, so the worst case is twice the limit.
int Child::stop(int sig, std::chrono::milliseconds limit) {
    if (running())
        kill(pid_, sig);
    const int status = wait(limit);
    if (status < 0) {
        kill(pid_, SIGKILL);
        return wait(limit);
    }
    return status;
}

std::string Child::out() const {
    return read_file(out_path_);
}
std::string Child::err() const {
    return read_file(err_path_);
}

// Re-reads the whole output file on every poll, so text written at any point since the start
// matches.
bool Child::wait_out(const std::string &text, std::chrono::milliseconds limit) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
}

long Child::cpu_ms() const {
    return process_cpu_us(pid_) / 1000;
}

long Child::switches() const {
    return process_switches(pid_);
}

// Bind-mounts `line` over `port`, which needs mount privileges; it throws with errno's text on
// failure.
PortMount::PortMount(const std::string &line, const std::string &port) : port_(port) {
    if (mount(line.c_str(), port.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot mount " + line + " on " + port + ": " +
                                 std::strerror(errno));
}

// A lazy detach, so the unmount succeeds even while something still holds the port open.
PortMount::~PortMount() {
    umount2(port_.c_str(), MNT_DETACH);
}

namespace {

// Starts an X server that picks a free display number and writes it to the
// descriptor it is given (-displayfd 3); answers its pid and sets `display`.
pid_t start_x_server(std::vector<std::string> args, std::string &display) {
    // The child closes the read end and gets the write end as fd 3, matching the "-displayfd 3"
    // inserted after the program path.
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin() + 1, {"-displayfd", "3"});
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read() sees end-of-file if the server dies before
    // writing a number.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + args[0] + " (is its package installed?)");
    }
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time up to the newline, waiting at most 10 s for each byte. A server
    // that writes "1\n" gives the display ":1".
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    // No number means the server failed or stalled, so it is killed and reaped before throwing.
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error(args[0] + " did not start");
    }
    display = ":" + number;
    return pid;
}

// Ends a server, killing it when it does not end within 10 s of SIGTERM (a
// server that crashed may hang in its own handler).
void stop_server(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a paused server takes the signal then
    // A successful waitpid also reaps the server.
    if (!eventually([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

// Screen 0 is width x height at depth 24. Each extra spec string is passed as written and numbered
// from 1, so two extras become screens 1 and 2.
XServer::XServer(int width, int height, const std::vector<std::string> &more_screens) {
    std::vector<std::string> args = {
        "/usr/bin/Xvfb", "-nolisten", "tcp",
        "-screen",       "0",         std::to_string(width) + "x" + std::to_string(height) + "x24"};
    for (std::size_t i = 0; i < more_screens.size(); ++i)
        args.insert(args.end(), {"-screen", std::to_string(i + 1), more_screens[i]});
    pid_ = start_x_server(args, display_);
}

XServer::~XServer() {
    stop_server(pid_);
}

// Setting pid_ to -1 makes the destructor's stop_server return at once.
void XServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// The server is stopped but not ended. stop_server sends SIGCONT after SIGTERM, so a paused server
// still shuts down.
void XServer::pause() {
    if (pid_ > 0)
        ::kill(pid_, SIGSTOP);
}

void XServer::resume() {
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

// Both the mode name and the virtual size come from the arguments, so 1024 by 768 gives Modes
// "1024x768" and Virtual 1024 768. Automatic device and GPU adding is off, so only the devices in
// the config are used.
std::string xorg_screen_config(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return R"(Section "ServerFlags"
    Option "AutoAddDevices" "off"
    Option "AutoEnableDevices" "off"
    Option "AutoAddGPU" "off"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 16384
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes ")" +
           size + R"("
        Virtual )" +
           std::to_string(width) + " " + std::to_string(height) + R"(
    EndSubSection
EndSection
)";
}

// The layout names "panel" as the core pointer, so input_devices must define an InputDevice with
// that identifier. more_inputs lands inside the ServerLayout section, and no xorg.conf.d files are
// written.
XorgServer::XorgServer(const std::string &dir, const std::string &input_devices,
                       const std::string &more_inputs, bool resets)
    : XorgServer(dir, XorgConfig{xorg_screen_config() + input_devices + R"(
Section "ServerLayout"
    Identifier "layout"
    Screen "screen"
    InputDevice "panel" "CorePointer"
)" + more_inputs + R"(
EndSection
)",
                                 {},
                                 resets}) {}

// The input driver is copied into dir's own module tree, which is searched before the system
// module path. Rerunning with the same dir overwrites the copy and the config files.
XorgServer::XorgServer(const std::string &dir, const XorgConfig &config) : dir_(dir) {
    const std::string modules = dir + "/modules";
    std::filesystem::create_directories(modules + "/input");
    std::filesystem::create_directories(dir + "/xorg.conf.d");
    std::filesystem::copy_file(xorg_driver_path(), modules + "/input/tovanpos_drv.so",
                               std::filesystem::copy_options::overwrite_existing);
    write_file(dir + "/xorg.conf", config.conf);
    for (const auto &[name, text] : config.conf_d)
        write_file(dir + "/xorg.conf.d/" + name, text);
    std::vector<std::string> args = {"/usr/lib/xorg/Xorg",
                                     "-nolisten",
                                     "tcp",
                                     "-config",
                                     dir + "/xorg.conf",
                                     "-configdir",
                                     dir + "/xorg.conf.d",
                                     "-logfile",
                                     log_path(),
                                     "-keeptty",
                                     "-novtswitch",
                                     "-sharevts",
                                     "-modulepath",
                                     modules + ",/usr/lib/xorg/modules"};
    // Without -noreset, Xorg resets itself when its last client disconnects.
    if (!config.resets)
        args.insert(args.begin() + 1, "-noreset");
    pid_ = start_x_server(args, display_);
}

XorgServer::~XorgServer() {
    stop_server(pid_);
}

std::string XorgServer::log() const {
    return read_file(log_path());
}

long XorgServer::cpu_ms() const {
    return process_cpu_us(pid_) / 1000;
}

// A zero from WNOHANG means the child exists and has not changed state. An exited server makes
// waitpid return its pid, so this answers false.
bool XorgServer::running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

// The button mask is selected on the default screen's root window, and the XSync makes the
// selection take effect before any input is injected.
Watcher::Watcher(const std::string &display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr)
        throw std::runtime_error("cannot open " + display);
    XSelectInput(display_, DefaultRootWindow(display_), ButtonPressMask | ButtonReleaseMask);
    XSync(display_, False);
}

Watcher::~Watcher() {
    if (display_ != nullptr)
        XCloseDisplay(display_);
}

// Root coordinates on the default screen.
std::pair<int, int> Watcher::pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

std::pair<int, int> Watcher::screen_size() {
    return {DisplayWidth(display_, 0), DisplayHeight(display_, 0)};
}

// Answers the first screen whose root reports the pointer as on that screen, or -1 with zero
// coordinates when none does.
std::tuple<int, int, int> Watcher::pointer_on_screen() {
    for (int screen = 0; screen < ScreenCount(display_); ++screen) {
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(display_, RootWindow(display_, screen), &root, &child, &rx, &ry, &wx, &wy,
                          &mask))
            return {screen, rx, ry};
    }
    return {-1, 0, 0};
}

unsigned Watcher::buttons_down() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // Button1Mask is bit 8, so dividing by it shifts buttons 1 to 3 down to bits 0 to 2. With
    // buttons 1 and 3 held, the mask 0x500 becomes 5.
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) / Button1Mask;
}

// Only an exact position match counts.
bool Watcher::wait_pointer(int x, int y, std::chrono::milliseconds limit) {
    return eventually([&] { return pointer() == std::pair{x, y}; }, limit);
}

// Events pile up in seen_ across calls, so count is a running total and not a count of new events.
// After a timeout the shorter list is returned.
std::vector<ButtonEvent> Watcher::buttons(std::size_t count, std::chrono::milliseconds limit) {
    eventually(
        [&] {
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type == ButtonPress || ev.type == ButtonRelease)
                    seen_.push_back({ev.type == ButtonPress, ev.xbutton.button, ev.xbutton.x_root,
                                     ev.xbutton.y_root});
            }
            return seen_.size() >= count;
        },
        limit);
    return seen_;
}

// Only direct children of the root with an exact title and a viewable map state match. Answers 0
// when none appears within the limit.
unsigned long Watcher::find_window(const std::string &title, std::chrono::milliseconds limit) {
    Window found = 0;
    eventually(
        [&] {
            Window root_return, parent;
            Window *children = nullptr;
            unsigned count = 0;
            XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                       &count);
            for (unsigned i = 0; i < count && found == 0; ++i) {
                char *name = nullptr;
                XWindowAttributes attrs;
                if (XFetchName(display_, children[i], &name) && name != nullptr) {
                    if (title == name && XGetWindowAttributes(display_, children[i], &attrs) &&
                        attrs.map_state == IsViewable)
                        found = children[i];
                    XFree(name);
                }
            }
            if (children != nullptr)
                XFree(children);
            return found != 0;
        },
        limit);
    return found;
}

// The window's origin is translated into root coordinates. The width and height exclude the
// border.
Watcher::Box Watcher::geometry(unsigned long window) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, window, &attrs);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attrs.width, attrs.height};
}

// Screen -1 means the pointer's current screen. A press and release of button 1 follow the motion,
// and the XSync makes the server process all three before returning.
void Watcher::click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

void Watcher::move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

// name is a keysym name as understood by XStringToKeysym.
void Watcher::key(const char *name) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

void Watcher::sync() {
    XSync(display_, False);
}

// Reads from the root window, not from the window itself, so whatever covers the window's area is
// captured. A negative width means to the right edge: a 200-wide window with from_x 50 gives 150
// columns. The rows are box.height, and the result is row-major and empty if the grab fails.
std::vector<unsigned long> Watcher::image(unsigned long window, int from_x, int width) {
    const Box box = geometry(window);
    if (width < 0)
        width = box.width - from_x;
    std::vector<unsigned long> pixels;
    XImage *img = XGetImage(display_, DefaultRootWindow(display_), box.x + from_x, box.y, width,
                            box.height, AllPlanes, ZPixmap);
    if (img == nullptr)
        return pixels;
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return pixels;
}

// A borderless white window the size of screen 0, mapped at the top of the stacking order.
unsigned long Watcher::cover_screen() {
    Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, DisplayWidth(display_, 0),
                            DisplayHeight(display_, 0), 0, 0, WhitePixel(display_, 0));
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
}

// XQueryTree lists children from bottom to top, so a larger index is higher in the stack. The
// result is false if either window is not a direct child of the root.
bool Watcher::stacked_above(unsigned long upper, unsigned long lower) {
    Window root_return, parent;
    Window *children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count);
    int upper_at = -1, lower_at = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == upper)
            upper_at = static_cast<int>(i);
        if (children[i] == lower)
            lower_at = static_cast<int>(i);
    }
    if (children != nullptr)
        XFree(children);
    return upper_at > lower_at && lower_at >= 0;
}

// Reads at most five elements. Xlib returns 32-bit property data as longs, so count values are
// copied. No property gives an empty vector.
std::vector<long> Watcher::motif_hints(unsigned long window) {
    Atom type;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<long> out;
    const Atom hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    if (XGetWindowProperty(display_, window, hints, 0, 5, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        const auto *values = reinterpret_cast<const long *>(data);
        out.assign(values, values + count);
        XFree(data);
    }
    return out;
}

// An ICCCM close request. With an empty event mask, XSendEvent delivers it to the client that
// created the window.
void Watcher::request_close(unsigned long window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &ev);
    XSync(display_, False);
}

// Reads up to 64 atoms and copies their names before freeing the X buffers.
std::vector<std::string> Watcher::atoms(unsigned long window, const char *property) {
    Atom type;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<std::string> out;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        const auto *list = reinterpret_cast<const Atom *>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char *name = XGetAtomName(display_, list[i]);
            out.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return out;
}

// A 100x100 black window at (600, 500). Setting focus to a window that is not viewable is an X
// error, so the short sleep after mapping gives the window time to become viewable.
unsigned long Watcher::focused_window() {
    Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 600, 500, 100, 100, 0, 0, 0);
    XMapWindow(display_, w);
    XSync(display_, False);
    std::this_thread::sleep_for(50ms);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    return w;
}

// The answer may also be None (0) or PointerRoot (1), not only a real window.
unsigned long Watcher::focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
}

}  // namespace e2e
