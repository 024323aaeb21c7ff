// What the tests of tovancal --screen share, whoever runs the panel: the
// tool on a display, a simulated panel touched at the targets of a panel
// mounted in a known way, and the window as the screen shows it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "mounting.hpp"
#include "panel_sim.hpp"

namespace e2e {

using tovan::calib::Calibration;
using tovan::calib::Pixel;
using tovan::calib::RawPoint;
using tovan::calib::Target;

// The mountings every setup is tried with: plain, swapped axes, mirrored on
// x, and a panel shifted by 5 % of its range on both axes.
struct Mounting {
    const char *name;
    Calibration truth;
};
inline const Mounting kMountings[] = {
    {"plain", {0, 4095, 0, 4095, false}},
    {"swapped axes", {0, 4095, 0, 4095, true}},
    {"mirrored on x", {4095, 0, 0, 4095, false}},
    {"5 % offset", {205, 4300, 205, 4300, false}},
};

inline std::vector<std::string> tovancal_screen(const std::string &display,
                                                const std::vector<std::string> &more = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", kToolkitLeaksAtExit, bin("tovancal"),
                                     "--screen", "--display", display};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// A touch of the panel at a screen pixel, lifted where it went down.
inline void touch_at(tovan::sim::Panel &panel, const Calibration &truth, Pixel pixel, int width,
                     int height) {
    const RawPoint raw = tovan::calib::raw_at(truth, pixel, width, height);
    panel.touch(tovan::sim::Touch::Down, raw.x, raw.y);
    panel.touch(tovan::sim::Touch::Up, raw.x, raw.y);
}

inline void touch_target(tovan::sim::Panel &panel, const Calibration &truth, Target target,
                         int width, int height) {
    touch_at(panel, truth, tovan::calib::target_pixel(target, width, height), width, height);
}

// After the calibration: a finger on each target's spot puts the pointer
// within 3 pixels of it.
inline void expect_taps_on_targets(tovan::sim::Panel &panel, Watcher &watch,
                                   const Calibration &truth, int width, int height) {
    for (Target t : {tovan::calib::kTopLeft, tovan::calib::kTopRight, tovan::calib::kBottomLeft,
                     tovan::calib::kBottomRight}) {
        const Pixel want = tovan::calib::target_pixel(t, width, height);
        touch_at(panel, truth, want, width, height);
        EXPECT_TRUE(eventually([&] {
            const auto [x, y] = watch.pointer();
            return std::abs(x - want.x) <= 3 && std::abs(y - want.y) <= 3;
        })) << "target "
            << t << " at " << want.x << "," << want.y << ", pointer at " << watch.pointer().first
            << "," << watch.pointer().second;
    }
}

// The seconds tovancal reports from the window's appearance to the result.
inline double seconds_taken(const std::string &err) {
    const std::size_t at = err.find(") in ");
    return at == std::string::npos ? -1 : std::stod(err.substr(at + 5));
}

// The bounding box of a colour's pixels in an image.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
    Pixel centre() const { return {(left + right) / 2, (top + bottom) / 2}; }
};
inline Box box_of(const std::vector<unsigned long> &pixels, int width, unsigned long colour) {
    Box b;
    for (std::size_t i = 0; i < pixels.size(); ++i)
        if (pixels[i] == colour) {
            const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
            b.left = std::min(b.left, x);
            b.right = std::max(b.right, x);
            b.top = std::min(b.top, y);
            b.bottom = std::max(b.bottom, y);
        }
    return b;
}

}  // namespace e2e
