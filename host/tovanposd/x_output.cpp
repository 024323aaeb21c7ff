#include "x_output.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>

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
    XSetErrorHandler(report_x_error);
    on_lost = lost;
    XSetIOErrorHandler(report_io_error);
    return true;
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
void XOutput::motion(int screen, int x, int y) {
    if (lost_)
        return;
    const xcb_window_t root = RootWindow(display_, screen);
    // XTest does not carry the pointer from one screen to another; a warp
    // does. The XTest motion then comes from the device, as the touch did.
    if (ScreenCount(display_) > 1)
        xcb_warp_pointer(connection_, XCB_NONE, root, 0, 0, 0, 0, static_cast<int16_t>(x),
                         static_cast<int16_t>(y));
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0 /* absolute */, XCB_CURRENT_TIME, root,
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
}

void XOutput::button(int button, bool down) {
    if (lost_)
        return;
    xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                        static_cast<uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XOutput::flush() {
    if (!lost_ && xcb_flush(connection_) <= 0 && on_lost != nullptr)
        on_lost();
}

void XOutput::drain() {
    while (!lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

void XOutput::close() {
    if (lost_)
        return;  // Xlib cannot close a broken connection; the process ends
    if (display_ != nullptr)
        XCloseDisplay(display_);
    display_ = nullptr;
    connection_ = nullptr;
}

}  // namespace tovan::daemon
