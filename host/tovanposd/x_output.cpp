#include "x_output.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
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

void XOutput::motion(int screen, int x, int y) {
    if (lost_)
        return;
    // XTest does not carry the pointer from one screen to another; a warp
    // does. The XTest motion then comes from the device, as the touch did.
    if (ScreenCount(display_) > 1)
        XWarpPointer(display_, None, RootWindow(display_, screen), 0, 0, 0, 0, x, y);
    XTestFakeMotionEvent(display_, screen, x, y, CurrentTime);
}

void XOutput::button(int button, bool down) {
    if (lost_)
        return;
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
}

void XOutput::flush() {
    if (!lost_)
        XFlush(display_);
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
}

}  // namespace tovan::daemon
