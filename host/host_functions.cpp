// The host functions of xf86host.h, once for every host program: each hands
// its call to the program's host (host.hpp). Built into each program with
// that program's visibility: exported from tovanposd and the module tests,
// which load the module; made local to the X.Org driver file, whose driver
// must never reach X.Org's functions of the same names.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.hpp"

namespace tovan {

namespace {

// Formats in two passes: a sizing call on a copy of the list, since a va_list is spent once read,
// then the real write into a string of exactly that length; size + 1 lets vsnprintf put its
// terminator in the string's own trailing null slot.
std::string vformat(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // An empty result and a format error, which gives a negative length, both come back as an
    // empty text.
    if (len <= 0)
        return {};
    std::string text(static_cast<std::size_t>(len), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    return text;
}

// The values of the valuators that follow `num` in a host function's
// arguments; those beyond 6 (no device of the driver has more) are not read.
constexpr int kMaxValuators = 6;
std::span<const int> read_valuators(int num, va_list ap, int (&v)[kMaxValuators]) {
    // Clamps the count to 0..6: a num of -1 reads nothing, and a num of 9 reads only the first
    // six, leaving the rest in the list.
    const int count = num < 0 ? 0 : num < kMaxValuators ? num : kMaxValuators;
    for (int i = 0; i < count; ++i)
        v[i] = va_arg(ap, int);
    return std::span<const int>(v, static_cast<std::size_t>(count));
}

}  // namespace

void *Host::alloc(unsigned long size) {
    // A zero size asks for one byte, so a successful call never gives back nullptr for an empty
    // request.
    return std::malloc(size == 0 ? 1 : size);
}
void Host::free(void *ptr) {
    std::free(ptr);
}
void Host::error(const char *text, int errnum) {
    // Takes errnum as passed, since building the message could itself change errno.
    log(std::string(text) + ": " + std::strerror(errnum) + "\n");
}
Bool Host::button_class(DeviceIntPtr, int, CARD8 *) {
    return TRUE;
}
Bool Host::valuator_class(DeviceIntPtr, int, MotionEventsProc, int, int) {
    return TRUE;
}
void Host::axis(DeviceIntPtr, int, int, int, int, int, int) {}
Bool Host::focus_class(DeviceIntPtr) {
    return TRUE;
}
void Host::motion_history(LocalDevicePtr) {}
void Host::type_and_name(DeviceIntPtr, Atom, const char *) {}
void Host::always_core(LocalDevicePtr, Bool) {}
void Host::set_screen(LocalDevicePtr, int, int, int) {}
// FALSE leaves the wait to the driver, which then waits in place.
Bool Host::wait_for_device(LocalDevicePtr, int, unsigned long, ResumeProc) {
    return FALSE;
}

}  // namespace tovan

using tovan::host;

extern "C" {

int xf86Verbose = 0;
// screenInfo starts zero-initialized, with no screen in it.
ScreenInfo screenInfo = {};

void *Xalloc(unsigned long size) {
    return host().alloc(size);
}
void Xfree(void *ptr) {
    host().free(ptr);
}

void ErrorF(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The list is formatted before va_end, and the host gets only the finished text, never the
    // format and its arguments.
    const std::string text = tovan::vformat(fmt, ap);
    va_end(ap);
    host().log(text);
}

void Error(const char *str) {
    // errno is taken before any other call, so the host gets the failure the caller saw.
    const int saved = errno;
    // A null text is handed on as an empty one.
    host().error(str != nullptr ? str : "", saved);
}

int xf86GetToken(const SymTabRec *tab) {
    return host().next_token(tab);
}

void xf86ConfigError(const char *msg) {
    host().config_error(msg);
}

void FatalError(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = tovan::vformat(fmt, ap);
    va_end(ap);
    host().fatal(text);
}

int xf86AlwaysCore(LocalDevicePtr local, Bool always) {
    // The flag is stored before the host hears of the call, so a host that looks at the local
    // device sees the new value; a null local reaches the host all the same.
    if (local != nullptr)
        local->always_core = always;
    host().always_core(local, always);
    return 0;
}

void xf86AddDeviceAssoc(DeviceAssocPtr assoc) {
    host().add_assoc(assoc);
}

Bool InitButtonClassDeviceStruct(DeviceIntPtr dev, int num_buttons, CARD8 *map) {
    return host().button_class(dev, num_buttons, map);
}
Bool InitValuatorClassDeviceStruct(DeviceIntPtr dev, int num_axes, MotionEventsProc motion,
                                   int num_motion_events, int mode) {
    return host().valuator_class(dev, num_axes, motion, num_motion_events, mode);
}
void InitValuatorAxisStruct(DeviceIntPtr dev, int axis, int min_value, int max_value,
                            int resolution, int min_res, int max_res) {
    host().axis(dev, axis, min_value, max_value, resolution, min_res, max_res);
}
Bool InitFocusClassDeviceStruct(DeviceIntPtr dev) {
    return host().focus_class(dev);
}
// No host keeps a motion history: the server behind it has its own.
int xf86GetMotionEvents(DeviceIntPtr, void *, unsigned long, unsigned long, void *) {
    return 0;
}
void xf86MotionHistoryAllocate(LocalDevicePtr local) {
    host().motion_history(local);
}
void AssignTypeAndName(DeviceIntPtr dev, Atom type, const char *name) {
    host().type_and_name(dev, type, name);
}

void AddEnabledDevice(int fd) {
    host().enable(fd);
}
void RemoveEnabledDevice(int fd) {
    host().disable(fd);
}

Bool xf86WaitForDevice(LocalDevicePtr local, int fd, unsigned long milliseconds,
                       ResumeProc resume) {
    return host().wait_for_device(local, fd, milliseconds, resume);
}

void xf86InputRest(LocalDevicePtr local, unsigned long microseconds) {
    host().rest(local, microseconds);
}

void xf86InputWakeUp(LocalDevicePtr local, unsigned long microseconds) {
    host().wake_up(local, microseconds);
}

void xf86XInputSetScreen(LocalDevicePtr local, int screen_number, int x, int y) {
    host().set_screen(local, screen_number, x, y);
}

void xf86PostMotionEvent(DeviceIntPtr dev, int is_absolute, int first_valuator, int num_valuators,
                         ...) {
    // Zero-filled, though only the slots actually read reach the host through the span.
    int v[tovan::kMaxValuators] = {};
    va_list ap;
    va_start(ap, num_valuators);
    // va_start names num_valuators, the last fixed parameter, so the list begins at the first
    // valuator.
    const auto valuators = tovan::read_valuators(num_valuators, ap, v);
    va_end(ap);
    // num_valuators goes on unclamped beside the span: a call announcing 8 valuators gives the
    // host num 8 and a span of 6.
    host().motion(dev, is_absolute, first_valuator, num_valuators, valuators);
}

void xf86PostButtonEvent(DeviceIntPtr dev, int is_absolute, int button, int is_down,
                         int first_valuator, int num_valuators, ...) {
    int v[tovan::kMaxValuators] = {};
    va_list ap;
    va_start(ap, num_valuators);
    const auto valuators = tovan::read_valuators(num_valuators, ap, v);
    va_end(ap);
    host().button(dev, is_absolute, button, is_down, first_valuator, num_valuators, valuators);
}

}  // extern "C"
