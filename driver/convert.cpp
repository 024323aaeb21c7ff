#include <algorithm>
#include <cstdint>
#include <limits>

#include "driver.hpp"

namespace topos {

namespace {

// (value - low) * size / span, truncated toward zero. Computed in 64 bits so
// that large calibration values cannot overflow the product.
std::int64_t scale(int value, int low, int size, std::int64_t span) {
    return (std::int64_t{value} - low) * size / span;
}

// A position far off the screen stays on its side of it: the hosts clamp
// what they get to the screen, and a wrapped value would land on the far
// edge.
int narrow(std::int64_t position) {
    using Limits = std::numeric_limits<int>;
    return static_cast<int>(std::clamp<std::int64_t>(position, Limits::min(), Limits::max()));
}

}  // namespace

bool convert_point(const TOPOSDeviceRec &rec, int v0, int v1, int &x, int &y) {
    const std::int64_t dx = std::int64_t{rec.max_x} - rec.min_x;
    const std::int64_t dy = std::int64_t{rec.max_y} - rec.min_y;
    if (dx == 0 || dy == 0)
        return false;  // an empty calibrated range maps nowhere
    const int a = rec.swap_xy ? v1 : v0;
    const int b = rec.swap_xy ? v0 : v1;
    x = narrow(scale(a, rec.min_x, rec.screen_width, dx));
    switch (rec.panel_type) {
        case 0:
            // Type-0 raw y grows downwards from the reference min_y.
            y = narrow(rec.screen_height - scale(b, rec.min_y, rec.screen_height, dy));
            return true;
        case 1: y = narrow(scale(b, rec.min_y, rec.screen_height, dy)); return true;
        default: return false;
    }
}

Bool TOPOSConvert(LocalDevicePtr local, int first, int num, int v0, int v1, int, int, int, int,
                  int *x, int *y) {
    const TOPOSDeviceRec *rec = record_of(local);
    if (rec == nullptr || x == nullptr || y == nullptr)
        return FALSE;
    if (first != 0 || num != 2)
        return FALSE;
    if (debug_level > 3)
        ErrorF("TOPOSConvert: v0(%d), v1(%d)\n", v0, v1);
    if (!convert_point(*rec, v0, v1, *x, *y))
        return FALSE;
    xf86XInputSetScreen(local, rec->screen_no, *x, *y);
    if (debug_level > 3)
        ErrorF("TOPOSConvert: x(%d), y(%d)\n", *x, *y);
    return TRUE;
}

}  // namespace topos

extern "C" __attribute__((visibility("default"))) int xf86TOPOSGetCalibration(LocalDevicePtr local,
                                                                              int bounds[4],
                                                                              int *swap,
                                                                              const char **port) {
    const topos::TOPOSDeviceRec *rec = topos::record_of(local);
    if (rec == nullptr || local->conversion_proc != topos::TOPOSConvert)
        return 1;
    bounds[0] = rec->min_x;
    bounds[1] = rec->max_x;
    bounds[2] = rec->min_y;
    bounds[3] = rec->max_y;
    *swap = rec->swap_xy != 0;
    *port = rec->port;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int xf86TOPOSSetCalibration(LocalDevicePtr local,
                                                                              const int bounds[4],
                                                                              int swap) {
    topos::TOPOSDeviceRec *rec = topos::record_of(local);
    if (rec == nullptr || local->conversion_proc != topos::TOPOSConvert || bounds[0] == bounds[1] ||
        bounds[2] == bounds[3])
        return 1;
    rec->min_x = bounds[0];
    rec->max_x = bounds[1];
    rec->min_y = bounds[2];
    rec->max_y = bounds[3];
    rec->swap_xy = swap != 0;
    return 0;
}
