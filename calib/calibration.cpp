#include "calibration.hpp"

#include <cmath>
#include <cstdlib>

namespace tovan::calib {

namespace {

// Targets 3/4 of the screen apart lie at least this far apart on the panel,
// whose raw range a screen covers more or less whole.
constexpr int kMinSpan = (kRawMax + 1) / 4;

// The raw axis that drives screen x, and the one that drives screen y.
int along(RawPoint p, bool swap) {
    return swap ? p.y : p.x;
}
int across(RawPoint p, bool swap) {
    return swap ? p.x : p.y;
}

// A target's centre as a fraction of the screen: the middle of its pixel,
// which the driver's truncating mapping lands on.
double fraction_x(Target target, int width, int height) {
    return (target_pixel(target, width, height).x + 0.5) / width;
}
double fraction_y(Target target, int width, int height) {
    return (target_pixel(target, width, height).y + 0.5) / height;
}

// The raw axis along which the top targets lie apart drives screen x.
bool swapped(RawPoint top_left, RawPoint top_right) {
    return std::abs(top_right.y - top_left.y) > std::abs(top_right.x - top_left.x);
}

// The bounds that put raw `low` at the fraction `f_low` of the screen and
// raw `high` at `f_high`, extended to the edges 0 and 1.
std::pair<int, int> edges(double low, double high, double f_low, double f_high) {
    const double per_screen = (high - low) / (f_high - f_low);
    return {static_cast<int>(std::lround(low - per_screen * f_low)),
            static_cast<int>(std::lround(low + per_screen * (1 - f_low)))};
}

}  // namespace

Pixel target_pixel(Target target, int width, int height) {
    const bool right = target == kTopRight || target == kBottomRight;
    const bool bottom = target == kBottomLeft || target == kBottomRight;
    return {right ? width - 1 - width / 8 : width / 8,
            bottom ? height - 1 - height / 8 : height / 8};
}

Misclick check(std::span<const RawPoint> touches, int width, int height) {
    if (touches.size() < 2)
        return Misclick::kNone;
    const RawPoint tl = touches[kTopLeft], tr = touches[kTopRight];
    const bool swap = swapped(tl, tr);
    const int span_x = std::abs(along(tr, swap) - along(tl, swap));
    if (span_x < kMinSpan)
        return Misclick::kTooClose;
    // The raw extent of the screen's whole width; until the bottom-left is
    // touched that of its height is taken to be the same, as a panel that
    // covers the screen has the same raw range on both axes.
    const double width_raw =
        span_x / (fraction_x(kTopRight, width, height) - fraction_x(kTopLeft, width, height));
    const auto apart = [](int a, int b, double extent) { return std::abs(a - b) > extent / 10; };
    if (touches.size() < 3)
        return apart(across(tr, swap), across(tl, swap), width_raw) ? Misclick::kOutOfLine
                                                                    : Misclick::kNone;
    const RawPoint bl = touches[kBottomLeft];
    const int span_y = std::abs(across(bl, swap) - across(tl, swap));
    if (span_y < kMinSpan)
        return Misclick::kTooClose;
    const double height_raw =
        span_y / (fraction_y(kBottomLeft, width, height) - fraction_y(kTopLeft, width, height));
    if (apart(along(bl, swap), along(tl, swap), width_raw) ||
        apart(across(tr, swap), across(tl, swap), height_raw))
        return Misclick::kOutOfLine;
    if (touches.size() < 4)
        return Misclick::kNone;
    const RawPoint br = touches[kBottomRight];
    if (apart(along(br, swap), along(tr, swap), width_raw) ||
        apart(across(br, swap), across(bl, swap), height_raw))
        return Misclick::kOutOfLine;
    return Misclick::kNone;
}

std::optional<Calibration> calibrate(const std::array<RawPoint, kTargets> &touches, int width,
                                     int height) {
    if (check(touches, width, height) != Misclick::kNone)
        return std::nullopt;
    const RawPoint tl = touches[kTopLeft], tr = touches[kTopRight];
    const RawPoint bl = touches[kBottomLeft], br = touches[kBottomRight];
    const bool swap = swapped(tl, tr);
    // Each edge of targets from the mean of its two touches.
    const auto [min_x, max_x] =
        edges((along(tl, swap) + along(bl, swap)) / 2.0, (along(tr, swap) + along(br, swap)) / 2.0,
              fraction_x(kTopLeft, width, height), fraction_x(kTopRight, width, height));
    const auto [min_y, max_y] = edges(
        (across(tl, swap) + across(tr, swap)) / 2.0, (across(bl, swap) + across(br, swap)) / 2.0,
        fraction_y(kTopLeft, width, height), fraction_y(kBottomLeft, width, height));
    return Calibration{min_x, max_x, min_y, max_y, swap};
}

int raw_from_full_range(int pixel, int pixels) {
    return static_cast<int>(std::lround((pixel + 0.5) * kRawMax / pixels));
}

}  // namespace tovan::calib
