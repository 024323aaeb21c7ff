// The on-screen calibration's arithmetic: touches made at the targets of a
// panel mounted in a known way give that mounting back, and the driver then
// lands on the targets; touches that cannot be the targets are refused.
#include "calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "mounting.hpp"
#include "output.hpp"

using namespace tovan::calib;

namespace {

// The four targets in the order they are touched; touches_of and the driver check index arrays of
// kTargets entries by these values.
constexpr Target kOrder[] = {kTopLeft, kTopRight, kBottomLeft, kBottomRight};

// Gives the raw points a panel mounted as `truth` reports at each target, found by raw_at of
// target_pixel. With jitter, each point moves jitter raw units on both axes. The sign of the x
// shift comes from the low bit of the target value and the sign of the y shift from t / 2, so with
// jitter 6 no touch lands exactly on its target.
std::array<RawPoint, kTargets> touches_of(const Calibration &truth, int width, int height,
                                          int jitter = 0) {
    std::array<RawPoint, kTargets> out;
    for (Target t : kOrder) {
        out[t] = raw_at(truth, target_pixel(t, width, height), width, height);
        // A finger that lands off the middle, each touch its own way.
        out[t].x += (t % 2 ? jitter : -jitter);
        out[t].y += (t / 2 ? -jitter : jitter);
    }
    return out;
}

// Where the driver itself puts a raw position.
Pixel driver_pixel(const Calibration &c, RawPoint raw, int width, int height) {
    // Starts from the driver's own profile 1 and overrides only calibration and screen size, so
    // the conversion is the one convert_point does in use.
    topos::TOPOSDeviceRec rec = *topos::profile_for(1);
    rec.min_x = c.min_x;
    rec.max_x = c.max_x;
    rec.min_y = c.min_y;
    rec.max_y = c.max_y;
    rec.swap_xy = c.swap_xy;
    rec.screen_width = width;
    rec.screen_height = height;
    // -9999 marks a point that convert_point never filled in, so a failed conversion also shows as
    // a far-off pixel.
    Pixel p{-9999, -9999};
    EXPECT_TRUE(topos::convert_point(rec, raw.x, raw.y, p.x, p.y));
    return p;
}

// `truth` holds min_x, max_x, min_y, max_y, swap_xy. A mirrored axis has min greater than max, and
// values below 0 or above 4095 describe a panel reaching past the screen.
struct Mounting {
    const char *name;
    Calibration truth;
};

// The eight ways a panel can lie on the screen, and panels that reach past
// the screen or fall short of it.
const Mounting kMountings[] = {
    {"plain", {0, 4095, 0, 4095, false}},
    {"mirrored on x", {4095, 0, 0, 4095, false}},
    {"mirrored on y", {0, 4095, 4095, 0, false}},
    {"turned half round", {4095, 0, 4095, 0, false}},
    {"swapped axes", {0, 4095, 0, 4095, true}},
    {"turned left", {4095, 0, 0, 4095, true}},
    {"turned right", {0, 4095, 4095, 0, true}},
    {"swapped and turned half round", {4095, 0, 4095, 0, true}},
    {"5 % offset", {205, 4300, 205, 4300, false}},
    {"5 % offset, mirrored on x", {3890, -205, 205, 4300, false}},
    {"smaller than the panel", {300, 3800, 250, 3850, false}},
    {"swapped, offset both ways", {-150, 3900, 180, 4250, true}},
};

}  // namespace

TEST(Targets, StandAnEighthInFromEachEdge) {
    // Targets sit width/8 and height/8 in from the near edges and one pixel further from the far
    // ones. For example, 1024 - 1 - 128 = 895, 768 - 1 - 96 = 671, and on 800x600 the values are
    // 799 - 100 = 699 and 599 - 75 = 524.
    EXPECT_EQ(target_pixel(kTopLeft, 1024, 768), (Pixel{128, 96}));
    EXPECT_EQ(target_pixel(kTopRight, 1024, 768), (Pixel{895, 96}));
    EXPECT_EQ(target_pixel(kBottomLeft, 1024, 768), (Pixel{128, 671}));
    EXPECT_EQ(target_pixel(kBottomRight, 800, 600), (Pixel{699, 524}));
}

TEST(Calibrate, FindsTheMountingAndTheDriverLandsOnTheTargets) {
    // Includes a portrait screen and one whose width is not a multiple of 8, so rounding in
    // target_pixel is exercised.
    const std::pair<int, int> screens[] = {{1024, 768}, {800, 600}, {768, 1024}, {1366, 768}};
    for (const Mounting &m : kMountings)
        for (const auto &[width, height] : screens)
            for (int jitter : {0, 6}) {
                SCOPED_TRACE(std::string(m.name) + " on " + std::to_string(width) + "x" +
                             std::to_string(height) + " jitter " + std::to_string(jitter));
                const auto touches = touches_of(m.truth, width, height, jitter);
                ASSERT_EQ(check(touches, width, height), Misclick::kNone);
                const auto got = calibrate(touches, width, height);
                ASSERT_TRUE(got.has_value());
                SCOPED_TRACE("got " + show(*got) + ", true " + show(m.truth));
                EXPECT_TRUE(near(*got, m.truth));
                // Jittered touches were not made on the targets, so only exact touches are held to
                // landing within one pixel.
                if (jitter != 0)
                    continue;
                for (Target t : kOrder) {
                    const Pixel want = target_pixel(t, width, height);
                    const Pixel at = driver_pixel(*got, touches[t], width, height);
                    EXPECT_LE(std::abs(at.x - want.x), 1) << "target " << t;
                    EXPECT_LE(std::abs(at.y - want.y), 1) << "target " << t;
                }
            }
}

TEST(Check, RefusesTouchesThatCannotBeTheTargets) {
    constexpr int kWidth = 1024, kHeight = 768;
    // A plain full-range panel, so raw x and raw y grow with pixel x and y.
    const Calibration plain{0, 4095, 0, 4095, false};
    const auto good = touches_of(plain, kWidth, kHeight);
    const auto at = [&](Target t) { return good[t]; };
    // 1/10 of the width and height, in raw units of this panel.
    const int tenth_x = 410, tenth_y = 410;
    struct Case {
        const char *name;
        std::vector<RawPoint> touches;
        Misclick want;
    };
    // Each case lists touches in target order and stops where the misclick happens, so check
    // judges a partial sequence. For example, +900 raw is about 225 pixels on a 1024 screen, far
    // short of the 767 pixels between the top targets.
    const Case cases[] = {
        {"the top-left twice", {at(kTopLeft), at(kTopLeft)}, Misclick::kTooClose},
        {"the top-right a little right of the top-left",
         {at(kTopLeft), {at(kTopLeft).x + 900, at(kTopLeft).y}},
         Misclick::kTooClose},
        {"the bottom-left on the top edge",
         {at(kTopLeft), at(kTopRight), {at(kTopLeft).x, at(kTopLeft).y + 500}},
         Misclick::kTooClose},
        {"the bottom-left in the bottom-right quarter",
         {at(kTopLeft), at(kTopRight), at(kBottomRight)},
         Misclick::kOutOfLine},
        {"the top-right in the bottom-right quarter",
         {at(kTopLeft), at(kBottomRight)},
         Misclick::kOutOfLine},
        {"the bottom-right in the bottom-left quarter",
         {at(kTopLeft), at(kTopRight), at(kBottomLeft), at(kBottomLeft)},
         Misclick::kOutOfLine},
        {"the bottom-right in the top-right quarter",
         {at(kTopLeft), at(kTopRight), at(kBottomLeft), at(kTopRight)},
         Misclick::kOutOfLine},
        {"the bottom-left more than a tenth of the width off the top-left's x",
         {at(kTopLeft), at(kTopRight), {at(kBottomLeft).x + tenth_x + 30, at(kBottomLeft).y}},
         Misclick::kOutOfLine},
        {"the top-right more than a tenth of the height off the top-left's y",
         {at(kTopLeft), {at(kTopRight).x, at(kTopRight).y - tenth_y - 30}, at(kBottomLeft)},
         Misclick::kOutOfLine},
        {"the bottom-right more than a tenth off the bottom-left's y",
         {at(kTopLeft),
          at(kTopRight),
          at(kBottomLeft),
          {at(kBottomRight).x, at(kBottomRight).y + tenth_y + 30}},
         Misclick::kOutOfLine},
        {"each touch less than a tenth off",
         {at(kTopLeft),
          {at(kTopRight).x, at(kTopRight).y + tenth_y - 30},
          {at(kBottomLeft).x - tenth_x + 30, at(kBottomLeft).y},
          {at(kBottomRight).x + tenth_x - 30, at(kBottomRight).y - tenth_y + 30}},
         Misclick::kNone},
        {"a first touch alone", {at(kBottomRight)}, Misclick::kNone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.touches, kWidth, kHeight), c.want);
        // calibrate can only be tried with all four touches, and it must succeed exactly when
        // check finds no misclick.
        if (c.touches.size() == kTargets) {
            const std::array<RawPoint, kTargets> four{c.touches[0], c.touches[1], c.touches[2],
                                                      c.touches[3]};
            EXPECT_EQ(calibrate(four, kWidth, kHeight).has_value(), c.want == Misclick::kNone);
        }
    }
}

// The driver calibrated to the whole panel turns raw into pixels; the pixel
// gives back the raw value it came from within the raw values of a pixel.
TEST(RawFromFullRange, UndoesTheDriversMapping) {
    for (int pixels : {1024, 768, 800, 1366}) {
        SCOPED_TRACE(pixels);
        // The raw span one pixel covers. The allowed error is half of it, rounded up, plus one.
        const double per_pixel = static_cast<double>(kRawMax) / pixels;
        int worst = 0;
        for (int raw = 0; raw <= kRawMax; ++raw) {
            // The test's own model of the driver's full-range mapping. Integer division truncates,
            // so every raw value in one pixel's span maps to that pixel, and the best inverse is
            // off by at most half a span.
            const int pixel = raw * pixels / kRawMax;
            worst = std::max(worst, std::abs(raw_from_full_range(pixel, pixels) - raw));
        }
        EXPECT_LE(worst, static_cast<int>(std::ceil(per_pixel / 2)) + 1);
    }
}

// The subsection tovancal prints is read by the driver's own parser into
// the calibration it holds.
class PrintedBlock : public DriverTest {};

TEST_F(PrintedBlock, TheDriverReadsItBack) {
    struct Case {
        Calibration calibration;
        Panel panel;
    };
    // The first case uses an empty Panel. The second has mirrored, out-of-range values with
    // swapped axes, plus a name and a port the block must carry.
    const Case cases[] = {
        {{225, 3962, 175, 3862, false}, {}},
        {{3890, -205, 4300, 205, true}, {"till 2", "/dev/serial/by-id/usb-FTDI-if00-port0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.panel.name);
        const std::string block = xf86config_block(c.calibration, c.panel);
        const std::string open = "SubSection \"tovanpos\"\n";
        // Only the body of the "tovanpos" subsection goes to the parser, with its closing
        // EndSubSection put back after the cut.
        const std::size_t body = block.find(open);
        ASSERT_NE(body, std::string::npos) << block;
        const std::size_t end = block.find("EndSubSection", body);
        topos::TOPOSDeviceRec &r = rec();
        // Starting from the opposite value, a block that leaves the swap option out fails in
        // either case.
        r.swap_xy = !c.calibration.swap_xy;  // what the block must set either way
        ASSERT_EQ(
            configure(block.substr(body + open.size(), end - body - open.size()) + "EndSubSection"),
            0);
        // The whole calibration must come back field for field, and the port and name must match
        // the panel that was printed.
        EXPECT_EQ((Calibration{r.min_x, r.max_x, r.min_y, r.max_y, r.swap_xy != 0}), c.calibration);
        EXPECT_STREQ(r.port, c.panel.port.c_str());
        EXPECT_STREQ(local->name, c.panel.name.c_str());
    }
}
