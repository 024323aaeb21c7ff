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

}  // namespace

XOutput::~XOutput() {
    close();
}

bool XOutput::open(const std::string &name, std::string &why) {
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr) {
        const char *shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        why = std::string("cannot open the display ") +
              (shown != nullptr && *shown != '\0' ? shown : "(no DISPLAY and no --display)");
        return false;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
        why = "the display has no XTEST extension";
        close();
        return false;
    }
    XSetErrorHandler(report_x_error);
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

void XOutput::motion(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
}

void XOutput::button(int button, bool down) {
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    XFlush(display_);
}

void XOutput::drain() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

void XOutput::close() {
    if (display_ != nullptr)
        XCloseDisplay(display_);
    display_ = nullptr;
}

}  // namespace tovan::daemon
