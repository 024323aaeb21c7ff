// The on-screen calibration, pure: where the four targets stand, whether the
// touches that were meant for them can be, and the driver's calibration
// that they give.
//
// The driver maps a raw position linearly onto the screen: the raw value
// `min_x` lands on the left edge and `max_x` on the right one (of the raw y
// when `swap_xy` is set), and so for y. A minimum above its maximum mirrors
// the axis, so the four bounds and the swap express all eight ways a panel
// can lie on a screen: the touches find which one, none is asked for.
#pragma once

#include <array>
#include <optional>
#include <span>

namespace tovan::calib {

// The raw range of a type-1 panel, on each axis.
inline constexpr int kRawMax = 4095;

// What the driver takes: MinimumXPosition, MaximumXPosition,
// MinimumYPosition, MaximumYPosition and SwapXY.
struct Calibration {
    int min_x = 0, max_x = kRawMax, min_y = 0, max_y = kRawMax;
    bool swap_xy = false;
    bool operator==(const Calibration &) const = default;
};

struct RawPoint {
    int x = 0, y = 0;
    bool operator==(const RawPoint &) const = default;
};

struct Pixel {
    int x = 0, y = 0;
    bool operator==(const Pixel &) const = default;
};

// The targets in the order they are touched.
enum Target { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
inline constexpr int kTargets = 4;

// The centre pixel of a target on a screen of `width` x `height`: 1/8 of
// the width and of the height in from its edges.
Pixel target_pixel(Target target, int width, int height);

// Why touches cannot be the targets touched in order.
enum class Misclick {
    kNone,
    // Two targets 3/4 of the screen apart were touched less than a quarter
    // of the panel apart: the same spot twice, or a touch that missed.
    kTooClose,
    // Two touches that should share an x (or a y) differ by more than 1/10
    // of the screen's width (height): one landed in another quarter, or
    // far from its target.
    kOutOfLine,
};

// Checks the touches made so far (1 to 4, in the order of Target) on a
// screen of `width` x `height`: the last one against those before it.
Misclick check(std::span<const RawPoint> touches, int width, int height);

// The calibration that puts each of the four touches on its target,
// extended from the targets to the screen's edges; nullopt when check()
// refuses them.
std::optional<Calibration> calibrate(const std::array<RawPoint, kTargets> &touches, int width,
                                     int height);

// The raw value that a driver calibrated to the full range 0..kRawMax over
// `pixels` turned into `pixel`: the middle of the raw values that give it.
int raw_from_full_range(int pixel, int pixels);

}  // namespace tovan::calib
