#include "x_output.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace tovan::daemon {

namespace {

int report_x_error(Display *display, XErrorEvent *event) {
    char text[256];
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "tovanposd: X error: %s\n", text);
    return 0;
}

void (*on_lost)() = nullptr;

int report_io_error(Display *) {
    if (on_lost != nullptr)
        on_lost();
    return 0;  // not reached: the handler ends the process
}

// What cut_if_waiting() reads from another thread: how many calls into the
// X libraries are under way (each may wait on the display), and a copy of
// the connection's descriptor, kept open to the end of the process so that
// it never names another file.
std::atomic<int> waiting{0};
std::atomic<int> cut_fd{-1};
std::atomic<bool> cut{false};

// Marks a call into the X libraries.
class Waiting {
public:
    Waiting() { ++waiting; }
    ~Waiting() { --waiting; }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;
};

// The XTest device that this client's fake events come from: the slave of
// the client's pointer that bears the server's "XTEST Device" property; -1
// when the display has none (no XInput 2).
int xtest_pointer(Display *display) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success)
        return -1;
    const Atom marker = XInternAtom(display, "XTEST Device", True);
    if (marker == None)
        return -1;
    // 0 for a client that chose no pointer: the server then takes the
    // first master pointer.
    int master = 0;
    XIGetClientPointer(display, None, &master);
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count && master <= 0; ++i)
        if (devices[i].use == XIMasterPointer)
            master = devices[i].deviceid;
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i) {
        if (devices[i].use != XISlavePointer || devices[i].attachment != master)
            continue;
        int properties = 0;
        Atom *names = XIListProperties(display, devices[i].deviceid, &properties);
        if (std::find(names, names + properties, marker) != names + properties)
            found = devices[i].deviceid;
        XFree(names);
    }
    XIFreeDeviceInfo(devices);
    return found;
}

}  // namespace

XOutput::~XOutput() {
    close();
}

bool XOutput::open(const std::string &name, std::string &why, void (*lost)()) {
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr) {
        const char *shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        why = std::string("cannot open the display ") +
              (shown != nullptr && *shown != '\0' ? shown : "(no DISPLAY and no --display)") +
              ": no X server answers there, or it refused this user (a session's display "
              "needs its XAUTHORITY)";
        return false;
    }
    connection_ = XGetXCBConnection(display_);
    const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    if (xtest == nullptr || !xtest->present) {
        why = "the display has no XTEST extension";
        close();
        return false;
    }
    // Told of every change of a screen's size, to follow it at once.
    int randr_error = 0;
    if (XRRQueryExtension(display_, &randr_event_, &randr_error))
        for (int i = 0; i < ScreenCount(display_); ++i)
            XRRSelectInput(display_, RootWindow(display_, i), RRScreenChangeNotifyMask);
    else
        randr_event_ = -1;
    XFlush(display_);
    XSetErrorHandler(report_x_error);
    on_lost = lost;
    XSetIOErrorHandler(report_io_error);
    cut_fd = fcntl(ConnectionNumber(display_), F_DUPFD_CLOEXEC, 0);
    return true;
}

std::vector<int> XOutput::release_held_buttons() {
    const Waiting waiting;
    std::vector<int> held;
    const int id = xtest_pointer(display_);
    XDevice *device = id >= 0 ? XOpenDevice(display_, id) : nullptr;
    if (device == nullptr)
        return held;
    if (XDeviceState *state = XQueryDeviceState(display_, device)) {
        const XInputClass *c = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (c->c_class == ButtonClass) {
                // One bit a button, from bit 1 of the first byte.
                const auto *buttons = reinterpret_cast<const XButtonState *>(c);
                for (int b = 1; b <= buttons->num_buttons && b < 256; ++b)
                    if (buttons->buttons[b / 8] & (1 << (b % 8)))
                        held.push_back(b);
            }
            c = reinterpret_cast<const XInputClass *>(reinterpret_cast<const char *>(c) +
                                                      c->length);
        }
        XFreeDeviceState(state);
    }
    XCloseDevice(display_, device);
    for (int b : held)
        button(0, b, false);
    flush();
    return held;
}

std::vector<std::pair<int, int>> XOutput::screens() const {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < ScreenCount(display_); ++i)
        out.emplace_back(DisplayWidth(display_, i), DisplayHeight(display_, i));
    return out;
}

int XOutput::fd() const {
    return ConnectionNumber(display_);
}

// Events go out through XCB: its flush writes what is queued and nothing
// else, where Xlib's also tries to read the display's events twice.
void XOutput::motion(int, int screen, int x, int y) {
    if (lost_)
        return;
    const Waiting waiting;
    const xcb_window_t root = RootWindow(display_, screen);
    // XTest does not carry the pointer from one screen to another; a warp
    // does. The XTest motion then comes from the device, as the touch did.
    if (ScreenCount(display_) > 1)
        xcb_warp_pointer(connection_, XCB_NONE, root, 0, 0, 0, 0, static_cast<int16_t>(x),
                         static_cast<int16_t>(y));
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0 /* absolute */, XCB_CURRENT_TIME, root,
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
}

void XOutput::button(int, int button, bool down) {
    if (lost_)
        return;
    const Waiting waiting;
    xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                        static_cast<uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XOutput::flush() {
    const Waiting waiting;
    if (!lost_ && xcb_flush(connection_) <= 0 && on_lost != nullptr)
        on_lost();
}

bool XOutput::drain() {
    const Waiting waiting;
    bool changed = false;
    while (!lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // Xlib's idea of the screen's size follows the event.
        if (randr_event_ >= 0 && event.type == randr_event_ + RRScreenChangeNotify)
            changed |= XRRUpdateConfiguration(&event) != 0;
    }
    return changed;
}

void XOutput::close() {
    if (lost_ || display_ == nullptr)
        return;  // Xlib cannot close a broken connection; the process ends
    flush();     // a connection that broke says so here
    const Waiting waiting;
    XCloseDisplay(display_);
    display_ = nullptr;
    connection_ = nullptr;
}

void XOutput::cut_if_waiting() {
    // Only the reading side: the X libraries read while they wait to write,
    // so every wait ends as on a broken connection, while what was written
    // stays for the display to take.
    if (waiting > 0 && cut_fd >= 0 && !cut.exchange(true))
        ::shutdown(cut_fd, SHUT_RD);
}

std::string XOutput::forget() {
    lost_ = true;
    return cut ? "the display takes nothing; closing the devices without it"
               : "lost the connection to the display; closing the devices";
}

}  // namespace tovan::daemon

extern "C" __attribute__((visibility("default"))) tovan::daemon::Output *tovanposd_open_display(
    const std::string &name, void (*lost)(), std::string &why) {
    static_assert(std::is_same_v<decltype(&tovanposd_open_display), tovan::daemon::OpenDisplay>);
    auto display = std::make_unique<tovan::daemon::XOutput>();
    if (!display->open(name, why, lost))
        return nullptr;
    return display.release();
}

extern "C" __attribute__((visibility("default"))) void tovanposd_cut_display_if_waiting() {
    static_assert(
        std::is_same_v<decltype(&tovanposd_cut_display_if_waiting), tovan::daemon::CutDisplay>);
    tovan::daemon::XOutput::cut_if_waiting();
}
