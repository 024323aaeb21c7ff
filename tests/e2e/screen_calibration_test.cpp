// tovancal --screen with tovanposd on Xvfb: the panel stays in use, the
// raw positions come through tovanposd's calibration channel (found in
// $XDG_RUNTIME_DIR, as in a session), and the result is in force at once.
#include "screen_calibration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "daemon_fixture.hpp"

using namespace e2e;
using namespace tovan::calib;

namespace {

constexpr int kWidth = 1024, kHeight = 768;

// A calibration in force before: the tool must replace it.
const std::string kOff =
    "        DeviceName \"touchpanel\"\n"
    "        MinimumXPosition 400\n        MaximumXPosition 3600\n"
    "        MinimumYPosition 300\n        MaximumYPosition 3700\n";

class ScreenCalibration : public Daemon {
protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }

    // Starts the tool and waits for its window.
    void start_tool(const std::vector<std::string> &more = {}) {
        tool.emplace(tovancal_screen(display, more), dir / "cal.out", dir / "cal.err");
        window = watch.find_window("tovancal");
        ASSERT_NE(window, 0u) << tool->err() << daemon->err();
    }
    void touch(const Calibration &truth, Target target) {
        touch_target(*panel, truth, target, kWidth, kHeight);
    }
    // Where the daemon maps a raw position now: the events it printed.
    bool maps(int raw_x, int raw_y, int x, int y) {
        panel->touch(Touch::Move, raw_x, raw_y);
        return daemon->wait_out("motion " + std::to_string(raw_x) + " " + std::to_string(raw_y) +
                                " -> " + std::to_string(x) + " " + std::to_string(y) + "\n");
    }

    std::optional<Child> tool;
    unsigned long window = 0;
};

}  // namespace

TEST_F(ScreenCalibration, FourTouchesFindTheMountingAndApplyIt) {
    for (const Mounting &m : kMountings) {
        SCOPED_TRACE(m.name);
        start(kOff);
        start_tool();
        for (Target t : {kTopLeft, kTopRight, kBottomLeft, kBottomRight})
            touch(m.truth, t);
        ASSERT_EQ(tool->wait(), 0) << tool->err();
        const Calibration got = read_block(tool->out());
        EXPECT_TRUE(near(got, m.truth)) << show(got) << " against " << show(m.truth);
        std::printf("[ tovanposd ] %s: %s, four touches in %.2f s\n", m.name, show(got).c_str(),
                    seconds_taken(tool->err()));
        expect_taps_on_targets(*panel, watch, m.truth, kWidth, kHeight);
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        panel.reset();
    }
}

// While it is measured the panel moves nothing: its touches go to the tool,
// through a channel no other user may open.
TEST_F(ScreenCalibration, TheMeasuredPanelMovesNothing) {
    start(kOff);
    struct stat st {};
    ASSERT_EQ(stat((dir / "tovanposd.socket").c_str(), &st), 0) << daemon->err();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the channel is the user's alone";
    watch.move(10, 10);
    start_tool();
    touch(kMountings[0].truth, kTopLeft);
    ASSERT_TRUE(eventually([&] { return tool->err().find("1 of 4") != std::string::npos; }));
    EXPECT_EQ(watch.pointer(), std::make_pair(10, 10));
    EXPECT_TRUE(watch.buttons(1, 300ms).empty());
    EXPECT_EQ(daemon->out().find("button 1 press"), std::string::npos) << daemon->out();
}

TEST_F(ScreenCalibration, AMisclickIsRefusedAndTheRoundAskedAgain) {
    const Calibration truth = kMountings[0].truth;
    start(kOff);
    start_tool();
    touch(truth, kTopLeft);
    touch(truth, kTopLeft);  // meant for the top right
    ASSERT_TRUE(eventually([&] { return tool->err().find("Misclick") != std::string::npos; }))
        << tool->err();
    EXPECT_TRUE(tool->running());
    for (Target t : {kTopLeft, kTopRight, kBottomLeft, kBottomRight})
        touch(truth, t);
    ASSERT_EQ(tool->wait(), 0) << tool->err();
    EXPECT_TRUE(near(read_block(tool->out()), truth)) << tool->out();
}

// Escape, or no touch for 30 s, leaves the calibration in force as it was.
TEST_F(ScreenCalibration, CancellingLeavesTheOldCalibration) {
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "30 s without a touch");
        start(kOff);
        start_tool();
        touch(kMountings[0].truth, kTopLeft);
        ASSERT_TRUE(eventually([&] { return tool->err().find("1 of 4") != std::string::npos; }));
        if (escape)
            watch.key("Escape");
        EXPECT_EQ(tool->wait(escape ? 5s : 40s), 1) << tool->err();
        EXPECT_EQ(tool->out(), "");
        EXPECT_NE(tool->err().find("the calibration in force is left as it was"), std::string::npos)
            << tool->err();
        // The old one: raw x 400 at the left edge, 3600 at the right.
        EXPECT_TRUE(maps(2000, 2000, 512, 384)) << daemon->out();
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        panel.reset();
    }
}

// The window shows the targets where the calibration expects them: the
// current one in red centred on its pixel, those to come as grey crosses,
// those touched as green dots; a refusal in dark red. With
// TOVAN_SCREENSHOTS set, the pictures are written there (docs/).
TEST_F(ScreenCalibration, TheWindowShowsTheTargetsWhereTheyAreMeasured) {
    const Calibration truth = kMountings[0].truth;
    start(kOff);
    start_tool();
    const auto box = watch.geometry(window);
    ASSERT_EQ(box.width, kWidth);
    ASSERT_EQ(box.height, kHeight);
    const char *shots = std::getenv("TOVAN_SCREENSHOTS");
    const auto expect_shown = [&](std::size_t touched, const char *file) {
        std::vector<unsigned long> image;
        // Drawn once the tool has taken the touches.
        EXPECT_TRUE(eventually([&] {
            image = watch.image(window);
            const Box red = box_of(image, kWidth, 0xff0000);
            return !red.empty() &&
                   red.centre() == target_pixel(static_cast<Target>(touched), kWidth, kHeight);
        })) << "the red target is not at target "
            << touched;
        for (int t = kTopLeft; t <= kBottomRight; ++t) {
            const Pixel p = target_pixel(static_cast<Target>(t), kWidth, kHeight);
            const unsigned long shown = image[static_cast<std::size_t>(p.y) * kWidth + p.x];
            if (static_cast<std::size_t>(t) < touched) {
                EXPECT_EQ(shown, 0x009900u) << "target " << t << " touched";
            } else if (static_cast<std::size_t>(t) > touched) {
                EXPECT_EQ(shown, 0x808080u) << "target " << t << " to come";
            }
        }
        if (shots != nullptr && file != nullptr) {
            EXPECT_TRUE(write_png(std::string(shots) + "/" + file, image, kWidth, kHeight));
        }
        return image;
    };
    expect_shown(0, "tovancal-targets.png");
    touch(truth, kTopLeft);
    touch(truth, kTopRight);
    expect_shown(2, nullptr);
    touch(truth, kTopRight);  // meant for the bottom left
    const auto refused = expect_shown(0, "tovancal-misclick.png");
    EXPECT_FALSE(box_of(refused, kWidth, 0xb30000).empty()) << "no refusal shown";
}
