// The deliverables together: the calibration tool's block read by the
// driver, and used by tovanposd on a live display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "driver.hpp"
#include "harness.hpp"
#include "panel_sim.hpp"
#include "test_host.hpp"

using namespace e2e;
using tovan::sim::Panel;
using tovan::sim::Touch;

namespace {

// Runs tovancal on a panel at /dev/ttyS3 whose user lifts three times at
// each of the two corners; answers the block it printed.
std::string calibrate(std::pair<int, int> top_left, std::pair<int, int> bottom_right) {
    tovan::sim::Options options;
    options.reply.clear();
    options.baud = 0;
    Panel panel(options);
    PortMount port(panel.path(), "/dev/ttyS3");
    Child tool({bin("tovancal")}, "/tmp/cal.out", "/tmp/cal.err");
    eventually([&] { return !panel.received().empty(); });
    for (auto [x, y] : {top_left, top_left, top_left, bottom_right, bottom_right, bottom_right}) {
        panel.touch(Touch::Down, x, y);
        panel.touch(Touch::Up, x, y);
    }
    EXPECT_EQ(tool.wait(), 0) << tool.err();
    return tool.out();
}

}  // namespace

TEST(RoundTrip, TheBlockConfiguresTheDriver) {
    const std::string block = calibrate({180, 220}, {3900, 3850});
    ASSERT_FALSE(block.empty());

    // The block as XF86Config, read as a server reads it: up to the
    // subsection, then the driver's own parser for its body.
    tovan::TestHost &host = tovan::TestHost::get();
    host.reset();
    const std::string body = block.substr(block.find("\"tovanpos\"") + 10);
    host.set_config(body);
    LocalDevicePtr local = topos::xf86TOPOSAllocate();
    ASSERT_NE(local, nullptr);
    LocalDevicePtr devices[] = {local};
    ASSERT_EQ(topos::xf86TOPOSConfig(devices, 0, 1, &host.value()), 0);
    const topos::TOPOSDeviceRec &rec = *topos::record_of(local);
    EXPECT_EQ(rec.panel_type, 1);
    EXPECT_EQ(rec.min_x, 180);
    EXPECT_EQ(rec.min_y, 220);
    EXPECT_EQ(rec.max_x, 3900);
    EXPECT_EQ(rec.max_y, 3850);
    EXPECT_STREQ(local->name, "touchpanel");
    EXPECT_TRUE(local->always_core);
    EXPECT_TRUE(host.take(tovan::CallKind::ConfigError).empty());
    host.reset();
}

TEST(RoundTrip, MeasuredCornersLandOnTheScreensCorners) {
    const std::string block = calibrate({300, 250}, {3800, 3700});
    ASSERT_FALSE(block.empty());
    write_file("/tmp/XF86Config", block);

    XServer x;
    Watcher watch(x.display());
    tovan::sim::Options options;
    Panel panel(options);
    PortMount port(panel.path(), "/dev/ttyS3");
    Child daemon({bin("tovanposd"), "--module", module_path(), "--config", "/tmp/XF86Config",
                  "--display", x.display(), "--events"},
                 "/tmp/d.out", "/tmp/d.err");
    ASSERT_TRUE(panel.wait_commands(2, 5s) && device_on()) << daemon.err();
    panel.touch(Touch::Down, 300, 250);
    EXPECT_TRUE(watch.wait_pointer(0, 0)) << daemon.out();
    panel.touch(Touch::Up, 300, 250);
    panel.touch(Touch::Down, 3800, 3700);
    // One past the last pixel, as the mapping gives; the server keeps the
    // pointer on the screen.
    EXPECT_TRUE(daemon.wait_out("motion 3800 3700 -> 1024 768\n")) << daemon.out();
    EXPECT_TRUE(watch.wait_pointer(1023, 767));
    panel.touch(Touch::Up, 3800, 3700);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// The panel's raw position that the type-1 profile maps onto a screen
// position of a 1024x768 screen.
std::pair<int, int> raw_for(int x, int y) {
    return {(x * 4095 + 1023) / 1024, (y * 4095 + 767) / 768};
}

TEST(Product, SelectorAndDriverTogether) {
    XServer x;
    Watcher watch(x.display());
    Panel panel(tovan::sim::Options{});
    PortMount port(panel.path(), "/dev/ttyS3");
    write_file(
        "/tmp/XF86Config",
        "Section \"Xinput\"\n SubSection \"tovanpos\"\n  Beep 0\n EndSubSection\nEndSection\n");
    Child daemon({bin("tovanposd"), "--module", module_path(), "--config", "/tmp/XF86Config",
                  "--display", x.display(), "--events"},
                 "/tmp/d.out", "/tmp/d.err");
    ASSERT_TRUE(panel.wait_commands(2, 5s) && device_on()) << daemon.err();

    Child selector({"/usr/bin/env", "DISPLAY=" + x.display(), kToolkitLeaksAtExit, bin("mbexpad")},
                   "/tmp/s.out", "/tmp/s.err");
    const unsigned long window = watch.find_window("dori");
    ASSERT_NE(window, 0u) << selector.out() << selector.err();
    const auto box = watch.geometry(window);

    // A touch on "Right", through the panel.
    const auto [rx, ry] = raw_for(box.x + box.width * 3 / 4, box.y + box.height / 2);
    panel.touch(Touch::Down, rx, ry);
    panel.touch(Touch::Up, rx, ry);
    ASSERT_TRUE(daemon.wait_out("button 1 release\n"));

    // The next touch is a right press, the one after a left press again.
    const auto [ax, ay] = raw_for(512, 384);
    std::vector<ButtonEvent> want;
    for (unsigned button : {3u, 1u}) {
        // The choice reaches the bridge when GTK has handled the click.
        if (button == 3u) {
            ASSERT_TRUE(eventually([] { return bridge_byte() == 2; }, 2s));
        }
        panel.touch(Touch::Down, ax, ay);
        panel.touch(Touch::Up, ax, ay);
        want.push_back({true, button, 512, 384});
        want.push_back({false, button, 512, 384});
        EXPECT_EQ(watch.buttons(want.size()), want);
    }

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists("/tmp/dori")) << "closing the device deletes the bridge";
    watch.request_close(window);
    EXPECT_EQ(selector.wait(), 0);
}
