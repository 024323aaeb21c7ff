// A panel mounted in a known way, for the calibration's tests: where a
// finger at a screen pixel touches it, and the bounds that tovancal prints
// read back.
#pragma once

#include <cmath>
#include <sstream>
#include <string>

#include "calibration.hpp"

namespace tovan::calib {

// The raw position under the middle of a screen pixel of a panel whose
// true calibration is `truth`: the inverse of the driver's mapping.
inline RawPoint raw_at(const Calibration &truth, Pixel pixel, int width, int height) {
    const double a = truth.min_x + (pixel.x + 0.5) / width * (truth.max_x - truth.min_x);
    const double b = truth.min_y + (pixel.y + 0.5) / height * (truth.max_y - truth.min_y);
    const int ra = static_cast<int>(std::lround(a)), rb = static_cast<int>(std::lround(b));
    return truth.swap_xy ? RawPoint{rb, ra} : RawPoint{ra, rb};
}

// The calibration of the first XF86Config subsection in `text`.
inline Calibration read_block(const std::string &text) {
    Calibration c;
    std::istringstream in(text);
    for (std::string word; in >> word && word != "EndSubSection";) {
        if (word == "MinimumXPosition")
            in >> c.min_x;
        else if (word == "MaximumXPosition")
            in >> c.max_x;
        else if (word == "MinimumYPosition")
            in >> c.min_y;
        else if (word == "MaximumYPosition")
            in >> c.max_y;
        else if (word == "SwapXY")
            c.swap_xy = true;
    }
    return c;
}

inline std::string show(const Calibration &c) {
    return std::to_string(c.min_x) + " " + std::to_string(c.max_x) + " " + std::to_string(c.min_y) +
           " " + std::to_string(c.max_y) + (c.swap_xy ? " swapped" : "");
}

// Within 1 % of the panel's range on every bound, the same swap.
inline bool near(const Calibration &got, const Calibration &truth) {
    const int tolerance = (kRawMax + 1) / 100;
    return got.swap_xy == truth.swap_xy && std::abs(got.min_x - truth.min_x) <= tolerance &&
           std::abs(got.max_x - truth.max_x) <= tolerance &&
           std::abs(got.min_y - truth.min_y) <= tolerance &&
           std::abs(got.max_y - truth.max_y) <= tolerance;
}

}  // namespace tovan::calib
