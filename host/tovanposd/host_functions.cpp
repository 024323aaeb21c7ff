// The host functions the module resolves from tovanposd when it is loaded.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server.hpp"

using tovan::daemon::Server;

// Every host function is exported with C linkage and default visibility, so the module, loaded
// with RTLD_NOW, can resolve it from this executable.
#define HOST_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// Set by Server::run from --verbose; the module reads it to decide how much to log.
__attribute__((visibility("default"))) int xf86Verbose = 0;
// Filled by the server from the output's screens before any panel is switched on; the module's
// conversion maps onto these sizes.
__attribute__((visibility("default"))) ScreenInfo screenInfo = {};
}

HOST_EXPORT void *Xalloc(unsigned long size) {
    // A request for zero bytes still gets a distinct pointer that Xfree can free.
    return std::malloc(size == 0 ? 1 : size);
}
HOST_EXPORT void Xfree(void *ptr) {
    std::free(ptr);
}

HOST_EXPORT void ErrorF(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Server::get().log(fmt, ap);
    va_end(ap);
}

HOST_EXPORT void Error(const char *str) {
    // errno is saved before the string is built, since building it may allocate and change errno.
    const int saved = errno;
    Server::get().log_text(std::string(str != nullptr ? str : "") + ": " + std::strerror(saved) +
                           "\n");
}

HOST_EXPORT int xf86GetToken(const SymTabRec *tab) {
    return Server::get().next_token(tab);
}

HOST_EXPORT void xf86ConfigError(const char *msg) {
    Server::get().config_error(msg);
}

HOST_EXPORT void FatalError(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char text[1024];
    // Text beyond 1023 characters is cut off; Server::fatal then ends the process with status 1
    // and does not return.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    Server::get().fatal(text);
}

HOST_EXPORT int xf86AlwaysCore(LocalDevicePtr local, Bool always) {
    // A null device is ignored and still answers 0.
    if (local != nullptr)
        local->always_core = always;
    return 0;
}

HOST_EXPORT void xf86AddDeviceAssoc(DeviceAssocPtr assoc) {
    Server::get().add_assoc(assoc);
}

// This host keeps no device classes of its own: the X server behind it has
// its core pointer, which XTest moves, and a kernel device has the buttons
// and axes of every panel. The axes' bounds and resolution describe the
// kernel device.
HOST_EXPORT Bool InitButtonClassDeviceStruct(DeviceIntPtr, int, CARD8 *) {
    return TRUE;
}
HOST_EXPORT Bool InitValuatorClassDeviceStruct(DeviceIntPtr, int, MotionEventsProc, int, int) {
    return TRUE;
}
HOST_EXPORT void InitValuatorAxisStruct(DeviceIntPtr dev, int axis, int min_value, int max_value,
                                        int resolution, int, int) {
    Server::get().set_axis(dev, axis, min_value, max_value, resolution);
}
HOST_EXPORT Bool InitFocusClassDeviceStruct(DeviceIntPtr) {
    return TRUE;
}
HOST_EXPORT int xf86GetMotionEvents(DeviceIntPtr, void *, unsigned long, unsigned long, void *) {
    return 0;
}
HOST_EXPORT void xf86MotionHistoryAllocate(LocalDevicePtr) {}
HOST_EXPORT void AssignTypeAndName(DeviceIntPtr, Atom, const char *) {}

// The loop polls a panel's port only while that port is enabled, and a port that is no longer
// enabled counts as failed.
HOST_EXPORT void AddEnabledDevice(int fd) {
    Server::get().enable(fd);
}
HOST_EXPORT void RemoveEnabledDevice(int fd) {
    Server::get().disable(fd);
}

// Until the time passes, the loop does not read the panel's port and only sets a timer for it.
HOST_EXPORT void xf86InputRest(LocalDevicePtr local, unsigned long microseconds) {
    Server::get().rest(local, microseconds);
}

// When the time comes, the loop calls read_input even if the port has nothing to read.
HOST_EXPORT void xf86InputWakeUp(LocalDevicePtr local, unsigned long microseconds) {
    Server::get().wake_up(local, microseconds);
}

// The server clears the panel's screen to -1 before each conversion, so a conversion that names no
// screen lands on the first.
HOST_EXPORT void xf86XInputSetScreen(LocalDevicePtr local, int screen_number, int, int) {
    Server::get().set_screen(local, screen_number);
}

HOST_EXPORT void xf86PostMotionEvent(DeviceIntPtr dev, int is_absolute, int first_valuator,
                                     int num_valuators, ...) {
    // At most six valuators are taken from the arguments; any more are never read, and those not
    // passed stay 0.
    int v[6] = {};
    va_list ap;
    va_start(ap, num_valuators);
    for (int i = 0; i < num_valuators && i < 6; ++i)
        v[i] = va_arg(ap, int);
    va_end(ap);
    Server::get().post_motion(dev, is_absolute, first_valuator, num_valuators, v);
}

HOST_EXPORT void xf86PostButtonEvent(DeviceIntPtr dev, int is_absolute, int button, int is_down,
                                     int, int, ...) {
    // The valuators that follow the button are not read: the button's number and its state are all
    // the server uses.
    Server::get().post_button(dev, is_absolute, button, is_down);
}
