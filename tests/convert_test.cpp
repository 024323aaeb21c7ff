/*
 * Tests how raw panel valuators become screen positions, first through convert_point on a bare
 * device record and then through the TOPOSConvert callback on a device attached to the recording
 * test host. The cases cover both panel profiles, swapped axes, bounds whose products pass 32
 * bits, positions that leave the range of int, empty ranges, refused calls, debug tracing, the
 * panel's screen and live calibration.
 */
#include <climits>

#include "driver_fixture.hpp"

using namespace topos;
using tovan::CallKind;

namespace {

// Copies the profile of `type` and gives it a screen size, so each case starts from that profile's
// own calibration.
TOPOSDeviceRec screen_record(int type, int width = 1024, int height = 768) {
    TOPOSDeviceRec rec = *profile_for(type);
    rec.screen_width = width;
    rec.screen_height = height;
    return rec;
}

}  // namespace

TEST(Convert, MapsBothProfiles) {
    struct Case {
        const char *name;
        int type;
        bool swap;
        int v0, v1, x, y;
    };
    // With type 1 bounds 0..4095 on 1024x768, raw 2048 gives 2048*1024/4095, about 512.1, so 512,
    // and raw 1024 gives 192. With swap set, x comes from v1 and y from v0. Type 0 rows show x
    // running against the raw value: 1010 gives 0 and 24 gives 1024.
    const Case cases[] = {
        {"type 1 origin", 1, false, 0, 0, 0, 0},
        {"type 1 far corner, one past the last pixel", 1, false, 4095, 4095, 1024, 768},
        {"type 1 inside", 1, false, 2048, 1024, 512, 192},
        {"type 1 swapped", 1, true, 0, 4095, 1024, 0},
        {"type 1 below the range", 1, false, -4095, -4095, -1024, -768},
        {"type 0 top-left is the maximum raw", 0, false, 1010, 994, 0, 768},
        {"type 0 bottom-right", 0, false, 24, 24, 1024, 0},
        {"type 0 swapped", 0, true, 994, 24, 1024, 768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TOPOSDeviceRec rec = screen_record(c.type);
        rec.swap_xy = c.swap;
        // Sentinels show whether convert_point wrote each output.
        int x = -99, y = -99;
        ASSERT_TRUE(convert_point(rec, c.v0, c.v1, x, y));
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

TEST(Convert, LargeBoundsDoNotOverflow) {
    TOPOSDeviceRec rec = screen_record(1, 30000, 30000);
    rec.min_x = INT_MIN;
    rec.max_x = INT_MAX;
    rec.min_y = 0;
    rec.max_y = 1000000;
    int x = 0, y = 0;
    // Results are truncated: 999999*30000/1000000 is 29999.97, so y is 29999, and raw 0 is the
    // middle of INT_MIN..INT_MAX, so x is half of 30000.
    ASSERT_TRUE(convert_point(rec, 0, 999999, x, y));
    EXPECT_EQ(x, 15000);  // 2^31 * 30000 overflows 32 bits
    EXPECT_EQ(y, 29999);  // 999999 * 30000 overflows 32 bits
}

// A calibration so steep that the position leaves the range of int: it
// stays on its side of the screen, at the limit, instead of wrapping round
// to the other side.
TEST(Convert, FarOffPositionsStayOnTheirSide) {
    struct Case {
        const char *name;
        int type;
        int min_x, max_x, min_y, max_y;
        int v0, v1, x, y;
    };
    // Width-one bounds such as -2097152..-2097151 with raw 2048 give about 2^21*1024, past
    // INT_MAX, so the expected value is the limit on that side. Bounds with min above max mirror
    // the axis.
    const Case cases[] = {
        {"x past the right edge", 1, -2097152, -2097151, 0, 4095, 2048, 0, INT_MAX, 0},
        {"x past the left edge", 1, INT_MAX - 1, INT_MAX, 0, 4095, 0, 0, INT_MIN, 0},
        {"mirrored x past the right edge", 1, INT_MAX, INT_MAX - 1, 0, 4095, 0, 0, INT_MAX, 0},
        {"y past the bottom edge", 1, 0, 4095, INT_MIN, INT_MIN + 1, 0, 4095, 0, INT_MAX},
        {"y past the top edge", 1, 0, 4095, INT_MAX - 1, INT_MAX, 0, 0, 0, INT_MIN},
        {"type 0 y past the top edge", 0, 0, 4095, INT_MIN, INT_MIN + 1, 0, 4095, 0, INT_MIN},
        {"type 0 y past the bottom edge", 0, 0, 4095, INT_MAX - 1, INT_MAX, 0, 0, 0, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TOPOSDeviceRec rec = screen_record(c.type);
        rec.min_x = c.min_x;
        rec.max_x = c.max_x;
        rec.min_y = c.min_y;
        rec.max_y = c.max_y;
        int x = 0, y = 0;
        ASSERT_TRUE(convert_point(rec, c.v0, c.v1, x, y));
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

TEST(Convert, EmptyRangeLeavesOutputsUntouched) {
    // Each axis in turn gets max 0, equal to its min, while the other keeps its range.
    for (bool x_empty : {true, false}) {
        TOPOSDeviceRec rec = screen_record(1);
        (x_empty ? rec.max_x : rec.max_y) = 0;
        int x = -7, y = -8;
        // One empty axis refuses the whole point, and neither output is written.
        EXPECT_FALSE(convert_point(rec, 100, 100, x, y));
        EXPECT_EQ(x, -7);
        EXPECT_EQ(y, -8);
    }
}

class ConvertCallback : public DriverTest {};

TEST_F(ConvertCallback, RejectsOtherValuatorsAndTypes) {
    rec().screen_width = 1024;
    rec().screen_height = 768;
    int x = -7, y = -8;
    // Only 0, 2 before the raw values is accepted. Both 1, 2 and 0, 3 are refused without touching
    // either output.
    EXPECT_FALSE(TOPOSConvert(local, 1, 2, 10, 10, 0, 0, 0, 0, &x, &y));
    EXPECT_FALSE(TOPOSConvert(local, 0, 3, 10, 10, 0, 0, 0, 0, &x, &y));
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, -8);

    // A panel type with no profile is refused only after x is mapped.
    rec().panel_type = 5;
    EXPECT_FALSE(TOPOSConvert(local, 0, 2, 2048, 1024, 0, 0, 0, 0, &x, &y));
    EXPECT_EQ(x, 512);  // x is written before the type is looked at
    EXPECT_EQ(y, -8);
    // Refused calls make no host call, not even the screen update.
    host.expect_no_more_calls();
}

TEST_F(ConvertCallback, TracesAboveLevelThree) {
    rec().screen_width = 1024;
    rec().screen_height = 768;
    int x = 0, y = 0;
    // Level 3 stays silent. Level 4 logs both the raw pair and the mapped pair.
    for (int level : {3, 4}) {
        debug_level = level;
        EXPECT_TRUE(TOPOSConvert(local, 0, 2, 2048, 1024, 0, 0, 0, 0, &x, &y));
        EXPECT_EQ(
            host.take_log(),
            level > 3 ? "TOPOSConvert: v0(2048), v1(1024)\nTOPOSConvert: x(512), y(192)\n" : "");
    }
}

// The position lies on the panel's own screen, whichever screen the
// pointer is on.
TEST_F(ConvertCallback, NamesThePanelsScreen) {
    rec().screen_no = 1;
    rec().screen_width = 800;
    rec().screen_height = 600;
    int x = 0, y = 0;
    // Raw 2048 of 4095 on 800x600 maps to 400, 300, and that point is set on screen 1.
    EXPECT_TRUE(TOPOSConvert(local, 0, 2, 2048, 2048, 0, 0, 0, 0, &x, &y));
    EXPECT_EQ(host.take(CallKind::SetScreen),
              std::vector<std::string>{"xf86XInputSetScreen(1, 400, 300)"});
    host.expect_no_more_calls();
}

// A host that calibrates live reads and sets the calibration the conversion
// maps with; an empty range is refused and changes nothing.
TEST_F(ConvertCallback, TheHostSetsTheCalibrationLive) {
    rec().screen_width = 1024;
    rec().screen_height = 768;
    // The order is min x, max x, min y, max y, with the last argument as swap. Here the x bounds
    // are mirrored.
    const int swapped[4] = {4095, 0, 0, 4095};
    ASSERT_EQ(xf86TOPOSSetCalibration(local, swapped, 1), 0);
    int x = 0, y = 0;
    EXPECT_TRUE(TOPOSConvert(local, 0, 2, 1024, 4095, 0, 0, 0, 0, &x, &y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 192));  // x from raw y, mirrored

    // Min x equals max x here, so the whole set is refused and the earlier calibration stays.
    const int empty[4] = {100, 100, 0, 4095};
    EXPECT_NE(xf86TOPOSSetCalibration(local, empty, 0), 0);
    int bounds[4] = {}, swap = 0;
    const char *port = nullptr;
    ASSERT_EQ(xf86TOPOSGetCalibration(local, bounds, &swap, &port), 0);
    EXPECT_EQ(std::vector<int>(bounds, bounds + 4), std::vector<int>(swapped, swapped + 4));
    EXPECT_EQ(swap, 1);
    EXPECT_STREQ(port, "/dev/ttyS3");

    // A zero-initialised record that the driver did not allocate is refused by both get and set.
    LocalDeviceRec other{};  // no device of the module
    EXPECT_NE(xf86TOPOSGetCalibration(&other, bounds, &swap, &port), 0);
    EXPECT_NE(xf86TOPOSSetCalibration(&other, swapped, 0), 0);
}
