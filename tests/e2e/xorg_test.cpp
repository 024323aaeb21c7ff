// The driver inside X.Org: tovanpos_drv.so loaded by a real X.Org server
// (dummy video driver) that the test starts, fed by the simulated panel,
// each test in a private mount namespace with a /tmp of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.hpp"
#include "panel_sim.hpp"
#include "screen_calibration.hpp"
#include "temp_dir.hpp"

using namespace e2e;
using tovan::sim::Panel;
using tovan::sim::Touch;

namespace {

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class XorgDriver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!real_root())
            GTEST_SKIP() << "X.Org starts only for the machine's root, not in a user namespace";
    }

    // Starts a panel and X.Org with an InputDevice section for it, holding
    // `options` after the port.
    void start(const std::string &options, int type = 1) {
        tovan::sim::Options o;
        o.panel_type = type;
        o.link = link();
        panel.emplace(o);
        start_server(options);
        if (type == 1) {
            ASSERT_TRUE(panel->wait_commands(2, 3s) && device_on()) << xorg->log();
        }
    }
    void start_server(const std::string &options, const std::string &more_devices = "",
                      const std::string &more_inputs = "") {
        // Silent unless the test asks for the click (X.Org keeps the first
        // of two equal Options).
        const std::string quiet =
            options.find("\"Beep\"") == std::string::npos ? "    Option \"Beep\" \"off\"\n" : "";
        xorg.emplace(dir.path(), section("panel", link(), quiet + options) + more_devices,
                     more_inputs, resets);
        watch.emplace(xorg->display());
    }
    // Starts two panels and X.Org with a section for each: "panel" holding
    // `options`, "panel2" (in `other`) holding `options2`.
    void start_two(const std::string &options, const std::string &options2) {
        tovan::sim::Options o;
        o.link = link();
        panel.emplace(o);
        o.link = dir / "panel2";
        other.emplace(o);
        start_server(options, section("panel2", o.link, options2),
                     "    InputDevice \"panel2\" \"SendCoreEvents\"\n");
        ASSERT_TRUE(wait_read(*panel, true) && wait_read(*other, false)) << xorg->log();
    }
    static std::string section(const std::string &identifier, const std::string &port,
                               const std::string &options) {
        return "Section \"InputDevice\"\n    Identifier \"" + identifier +
               "\"\n    Driver \"tovanpos\"\n    Option \"Device\" \"" + port + "\"\n" + options +
               "EndSection\n";
    }

    // Runs xinput against the server; answers what it printed.
    std::string xinput(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + xorg->display(),
                                         "/usr/bin/xinput"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child run(argv, dir / "xinput.out", dir / "xinput.err");
        EXPECT_EQ(run.wait(), 0) << run.err();
        return run.out() + run.err();
    }

    void tap(int x, int y) {
        panel->touch(Touch::Down, x, y);
        panel->touch(Touch::Up, x, y);
    }
    std::string seen(std::size_t count, std::chrono::milliseconds limit = 3s) {
        std::string out;
        for (const ButtonEvent &e : watch->buttons(count, limit))
            out += std::to_string(e.button) + (e.press ? "+" : "-");
        return out;
    }
    std::string link() const { return dir / "panel"; }

    // Plugs the panel in again after it was pulled (panel.reset()), and
    // waits for the driver to have it back.
    bool replug() {
        tovan::sim::Options o;
        o.link = link();
        panel.emplace(o);
        return eventually([&] { return contains(xorg->log(), "the panel is back"); });
    }

    // Waits until the device of a panel reads it: its moves to a corner of
    // the panel (raw 0 or 4095 on both axes) move the pointer there. Each
    // device switches on at its own pace: a touch sent before would be
    // lost.
    bool wait_read(Panel &p, bool far_corner) {
        const int raw = far_corner ? 4095 : 0;
        for (int tries = 0; tries < 5; ++tries) {
            p.touch(Touch::Move, raw, raw);
            if (watch->wait_pointer(far_corner ? 1023 : 0, far_corner ? 767 : 0, 1s))
                return true;
        }
        return false;
    }

    TempDir dir;
    std::optional<Panel> panel, other;
    std::optional<XorgServer> xorg;
    std::optional<Watcher> watch;
    bool resets = false;  // a new server generation when the last client leaves
};

// Where X.Org reads the panel: its input thread (the default) or its main
// loop. What a touch does must not depend on it.
class XorgDriverReading : public XorgDriver, public ::testing::WithParamInterface<bool> {
protected:
    std::string reading() const { return GetParam() ? "" : "    Option \"InputThread\" \"off\"\n"; }
    void expect_read_where_asked() const {
        EXPECT_TRUE(contains(xorg->log(), GetParam() ? "the panel is read on X.Org's input thread"
                                                     : "the panel is read on X.Org's main loop"))
            << xorg->log();
    }
};
INSTANTIATE_TEST_SUITE_P(Where, XorgDriverReading, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "InputThread" : "MainLoop"; });

std::string source_file(const std::string &name) {
    std::ifstream in(std::string(TOVAN_SOURCE_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The InputDevice block the README gives, or empty.
std::string readme_block() {
    const std::string readme = source_file("README.md");
    const std::string fence = "```\n";
    const std::size_t begin = readme.find(fence + "Section \"InputDevice\"");
    const std::size_t end = readme.find(fence, begin + fence.size());
    if (begin == std::string::npos || end == std::string::npos)
        return {};
    return readme.substr(begin + fence.size(), end - begin - fence.size());
}

// What an operator drops into xorg.conf.d as the documents give it (the
// example file, the README's block), beside a terminal's configuration of
// its own: an 800x600 screen, with or without a ServerLayout that names a
// core pointer of its own (its port missing: it is only listed).
class XorgDriverSnippet : public XorgDriver,
                          public ::testing::WithParamInterface<std::tuple<std::string, bool>> {
protected:
    std::string snippet() const {
        std::string text = std::get<0>(GetParam()) == "README"
                               ? readme_block()
                               : source_file("docs/examples/50-tovanpos.conf");
        // The simulated panel in place of the terminal's port.
        const std::string port = "\"/dev/ttyS3\"";
        const std::size_t at = text.find(port);
        return at == std::string::npos ? text : text.replace(at, port.size(), "\"" + link() + "\"");
    }
    bool own_layout() const { return std::get<1>(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Documents, XorgDriverSnippet,
                         ::testing::Combine(::testing::Values("example", "README"),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) ? "BesideALayout" : "WithoutALayout");
                         });

}  // namespace

TEST_F(XorgDriver, ListedUnderItsNameWithItsAxesAndButtons) {
    start("    Option \"DeviceName\" \"touchpanel\"\n");
    const std::string names = xinput({"list", "--name-only"});
    EXPECT_TRUE(contains(names, "touchpanel\n")) << names << xorg->log();
    const std::string device = xinput({"list", "touchpanel"});
    EXPECT_TRUE(contains(device, "Buttons supported: 3")) << device;
    EXPECT_TRUE(contains(device, "Range: 0.000000 - 1023.000000")) << device;
    EXPECT_TRUE(contains(device, "Range: 0.000000 - 767.000000")) << device;
    EXPECT_TRUE(contains(device, "Mode: absolute")) << device;
}

TEST_P(XorgDriverSnippet, LoadsBesideTheTerminalsConfiguration) {
    const std::string snippet = this->snippet();
    ASSERT_NE(snippet.find("Section \"InputDevice\""), std::string::npos) << snippet;
    std::string conf = xorg_screen_config(800, 600);
    if (own_layout())
        conf += section("terminal pointer", dir / "no-such-port", "") +
                "Section \"ServerLayout\"\n    Identifier \"terminal\"\n    Screen \"screen\"\n"
                "    InputDevice \"terminal pointer\" \"CorePointer\"\nEndSection\n";
    tovan::sim::Options o;
    o.link = link();
    panel.emplace(o);
    xorg.emplace(dir.path(), XorgConfig{conf, {{"50-tovanpos.conf", snippet}}});
    watch.emplace(xorg->display());
    ASSERT_TRUE(panel->wait_commands(2, 3s) && device_on()) << xorg->log();

    const std::string devices = xinput({"list", "--name-only"});
    EXPECT_TRUE(contains(devices, "touchpanel\n")) << devices << xorg->log();
    EXPECT_EQ(watch->screen_size(), std::make_pair(800, 600));
    if (own_layout()) {
        EXPECT_TRUE(contains(xorg->log(), "ServerLayout \"terminal\"")) << xorg->log();
        EXPECT_TRUE(contains(devices, "terminal pointer\n")) << devices;
    }
    // It moves the pointer: the calibrated top-left corner.
    panel->touch(Touch::Down, 225, 175);
    EXPECT_TRUE(watch->wait_pointer(0, 0)) << watch->pointer().first << xorg->log();
    panel->touch(Touch::Up, 225, 175);
    EXPECT_EQ(seen(2), "1+1-");
}

// X.Org logs the module's version: the project's, which every program
// prints too.
TEST_F(XorgDriver, LogsTheProjectsVersion) {
    start("");
    EXPECT_TRUE(contains(xorg->log(), "module version = " TOVAN_VERSION "\n")) << xorg->log();
}

TEST_F(XorgDriver, TheIdentifierNamesADeviceWithoutDeviceName) {
    start("");
    EXPECT_TRUE(contains(xinput({"list", "--name-only"}), "panel\n")) << xorg->log();
}

TEST_P(XorgDriverReading, TouchMovesThePointerAndClicks) {
    start(reading());
    expect_read_where_asked();
    panel->touch(Touch::Down, 2048, 1024);
    EXPECT_TRUE(watch->wait_pointer(512, 192)) << watch->pointer().first << xorg->log();
    panel->touch(Touch::Up, 2048, 1024);
    EXPECT_EQ(watch->buttons(2),
              (std::vector<ButtonEvent>{{true, 1, 512, 192}, {false, 1, 512, 192}}));
}

TEST_F(XorgDriver, TheBridgeMakesOnePressARightPress) {
    start("");
    ASSERT_TRUE(eventually([] { return bridge_byte() == 0; }));
    {
        std::FILE *f = std::fopen("/tmp/dori", "r+");
        ASSERT_NE(f, nullptr);
        std::fputc(2, f);
        std::fclose(f);
    }
    tap(2048, 1024);
    tap(2048, 1024);
    EXPECT_EQ(seen(4), "3+3-1+1-");
}

TEST_F(XorgDriver, TypeZeroIsMirrored) {
    start("    Option \"PanelType\" \"0\"\n", 0);
    panel->touch(Touch::Down, 763, 751);
    EXPECT_TRUE(watch->wait_pointer(256, 576)) << xorg->log();
    panel->touch(Touch::Up, 763, 751);
    EXPECT_EQ(seen(2), "1+1-");
}

// A type-0 report that the line leaves unfinished is dropped once the line
// has been seen quiet (X.Org reads the panel again when the driver asks):
// the next touch presses.
TEST_P(XorgDriverReading, TypeZeroDropsAReportTheLineLeftUnfinished) {
    start("    Option \"PanelType\" \"0\"\n" + reading(), 0);
    ASSERT_TRUE(device_on()) << xorg->log();
    const auto lift = tovan::sim::report(0, Touch::Up, 763, 751);
    panel->send(std::span(lift).first(5));
    std::this_thread::sleep_for(200ms);
    panel->touch(Touch::Down, 763, 751);
    EXPECT_TRUE(watch->wait_pointer(256, 576)) << xorg->log();
    panel->touch(Touch::Up, 763, 751);
    EXPECT_EQ(seen(2), "1+1-");
}

// X.Org keeps no order among Options: PanelType, last here, wipes none of
// the values before it.
TEST_F(XorgDriver, OptionsInAnyOrder) {
    start(
        "    Option \"MinimumXPosition\" \"1000\"\n"
        "    Option \"maximum_x_position\" \"3000\"\n"
        "    Option \"SwapXY\" \"on\"\n"
        "    Option \"MinimumYPosition\" \"500\"\n"
        "    Option \"MaximumYPosition\" \"3500\"\n"
        "    Option \"PanelType\" \"1\"\n");
    panel->touch(Touch::Down, 1000, 2000);  // swapped: x from 2000, y from 1000
    EXPECT_TRUE(watch->wait_pointer(512, 128)) << watch->pointer().first << xorg->log();
    panel->touch(Touch::Up, 1000, 2000);
    EXPECT_EQ(seen(2), "1+1-");
}

// A value that is not one value of its Option's kind is refused, and that
// Option alone is left out: the device comes up with the rest. Options
// nobody takes are named in one warning.
TEST_F(XorgDriver, ABadOptionLeavesTheDeviceUpWithTheRest) {
    start(
        "    Option \"MinimumXPosition\" \"0 SwapXY\"\n"
        "    Option \"MaximumYPosition\" \"2x7\"\n"
        "    Option \"MaximumXPosition\" \"2048\"\n"
        "    Option \"MinimumXPositon\" \"100\"\n"
        "    Option \"MinX\" \"5\"\n");
    panel->touch(Touch::Down, 1024, 2048);  // not swapped: x from 1024, y from 2048
    EXPECT_TRUE(watch->wait_pointer(512, 384)) << watch->pointer().first << xorg->log();
    panel->touch(Touch::Up, 1024, 2048);
    EXPECT_EQ(seen(2), "1+1-");
    const std::string log = xorg->log();
    EXPECT_TRUE(contains(log,
                         "tovanpos: Option \"MinimumXPosition\" \"0 SwapXY\" is ignored: a "
                         "whole number expected"))
        << log;
    EXPECT_TRUE(contains(log, "tovanpos: Option \"MaximumYPosition\" \"2x7\" is ignored")) << log;
    EXPECT_TRUE(contains(log,
                         "tovanpos: warning: Options unknown to this driver are ignored: "
                         "\"MinimumXPositon\", \"MinX\"\n"))
        << log;
}

TEST_F(XorgDriver, CalibrationChangesLive) {
    start("");
    EXPECT_TRUE(contains(xinput({"list-props", "panel"}), "TOVAN POS Axis Calibration ("));
    xinput({"set-prop", "panel", "TOVAN POS Axis Calibration", "0", "2048", "0", "1024"});
    const std::string props = xinput({"list-props", "panel"});
    EXPECT_TRUE(contains(props, "0, 2048, 0, 1024")) << props;
    panel->touch(Touch::Move, 1024, 512);
    EXPECT_TRUE(watch->wait_pointer(512, 384)) << watch->pointer().first;

    xinput({"set-prop", "panel", "TOVAN POS Swap Axes", "1"});
    panel->touch(Touch::Move, 256, 1024);  // swapped: x from 1024, y from 256
    EXPECT_TRUE(watch->wait_pointer(512, 192)) << watch->pointer().first;
    EXPECT_TRUE(contains(xinput({"list-props", "panel"}), "TOVAN POS Swap Axes ("));
}

TEST_F(XorgDriver, AMissingPortLeavesTheServerRunning) {
    start_server("");  // no panel at the port
    EXPECT_TRUE(contains(xinput({"list", "--name-only"}), "panel\n"));
    EXPECT_TRUE(eventually([&] {
        return contains(xorg->log(), "Unalbe to open TOVAN POS touchscreen device") &&
               contains(xorg->log(), "trying again every second");
    })) << xorg->log();
    EXPECT_TRUE(xorg->running());
}

// The adapter is pulled during a touch: the button is released at once, the
// server waits without spinning, and the panel works again once it is back,
// without X being restarted.
TEST_P(XorgDriverReading, HangUpReleasesAndThePanelComesBack) {
    start(reading());
    panel->touch(Touch::Down, 2048, 1024);
    ASSERT_EQ(seen(1), "1+");
    panel.reset();
    EXPECT_EQ(seen(2), "1+1-");
    const long before = xorg->cpu_ms();
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(xorg->cpu_ms() - before, 150) << "the server spins while the port is gone";

    ASSERT_TRUE(replug()) << xorg->log();
    tap(0, 0);
    EXPECT_EQ(seen(4), "1+1-1+1-");
    EXPECT_TRUE(watch->wait_pointer(0, 0));
}

// X.Org runs as root and the selector as the session's user: BridgeGroup
// lets that user's group store choices, and no one else.
TEST_F(XorgDriver, TheSelectorAsTheSessionsUser) {
    start("    Option \"BridgeGroup\" \"users\"\n");
    struct stat st {};
    ASSERT_EQ(stat("/tmp/dori", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 100u);

    // The user runs a copy of its own: the build may lie where only root
    // may look (under /root).
    std::filesystem::copy_file(bin("mbexpad"), "/tmp/mbexpad");
    Child selector(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=100", "--", "/usr/bin/env",
         "DISPLAY=" + xorg->display(), kToolkitLeaksAtExit, "/tmp/mbexpad"},
        dir / "sel.out", dir / "sel.err");
    const unsigned long window = watch->find_window("dori");
    ASSERT_NE(window, 0u) << selector.out() << selector.err();
    const auto box = watch->geometry(window);
    watch->click(box.x + box.width * 3 / 4, box.y + box.height / 2);
    EXPECT_TRUE(eventually([] { return bridge_byte() == 2; })) << bridge_byte();
    watch->forget_buttons();
    tap(2048, 1024);
    EXPECT_EQ(seen(2), "3+3-");
    selector.stop();
}

// BridgeGroup on the second of two panels: the bridge that the first
// panel's switch-on made is handed to the group all the same.
TEST_F(XorgDriver, TheBridgeGroupOfTheSecondPanel) {
    start_two("", "    Option \"BridgeGroup\" \"users\"\n");
    struct stat st {};
    EXPECT_TRUE(eventually([&] {
        return stat("/tmp/dori", &st) == 0 && (st.st_mode & 0777) == 0660 && st.st_gid == 100;
    })) << std::oct
        << (st.st_mode & 0777) << std::dec << " gid " << st.st_gid;
}

// A member of BridgeGroup holds a lock on the bridge and arms "Right"; X.Org
// stops and starts again: the next session's first touch is a left press.
TEST_F(XorgDriver, AGroupMemberKeepsNoChoiceAcrossARestart) {
    const std::string group = "    Option \"BridgeGroup\" \"users\"\n";
    start(group);
    Child holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=100", "--",
                  "/usr/bin/flock", "-s", "/tmp/dori", "-c",
                  "printf '\\002' | dd of=/tmp/dori conv=notrunc status=none; echo armed; "
                  "exec sleep 60"},
                 dir / "holder.out", dir / "holder.err");
    ASSERT_TRUE(holder.wait_out("armed\n")) << holder.err();
    ASSERT_EQ(bridge_byte(), 2);
    watch.reset();
    xorg.reset();
    start(group);
    tap(2048, 1024);
    EXPECT_EQ(seen(2), "1+1-");
}

// uid 4242 plants /tmp/dori, with "Right" armed, before X.Org starts: the
// driver refuses it and says so in X.Org's log, the selector refuses it and
// says why, and a touch is a left press.
TEST_F(XorgDriver, ABridgePlantedByAnotherUser) {
    write_file("/tmp/dori", std::string("\x02\x00", 2));
    ASSERT_EQ(chmod("/tmp/dori", 0666), 0);
    ASSERT_EQ(chown("/tmp/dori", 4242, 4242), 0);
    start("");
    EXPECT_TRUE(eventually([&] {
        return contains(xorg->log(),
                        "no button-mode bridge, every touch presses the left button: /tmp/dori is "
                        "not a bridge of this user: a file of uid 4242; remove it to use the "
                        "button modes\n");
    })) << xorg->log();
    Child selector(
        {"/usr/bin/env", "DISPLAY=" + xorg->display(), kToolkitLeaksAtExit, bin("mbexpad")},
        dir / "sel.out", dir / "sel.err");
    EXPECT_EQ(selector.wait(), 1);
    EXPECT_EQ(selector.out(), "cannot build the bridge\n");
    EXPECT_TRUE(contains(selector.err(),
                         "mbexpad: /tmp/dori is not the panel driver's bridge: a file of uid 4242; "
                         "a driver's belongs to root\nmbexpad: it is not the panel driver's: "
                         "remove it, then restart the driver\n"))
        << selector.err();
    tap(2048, 1024);
    EXPECT_EQ(seen(2), "1+1-");
    EXPECT_EQ(bridge_byte(), 2) << "left as it was";
}

// The click's pause rests the panel that clicked; it stalls nothing else
// in the loop that reads it: another panel's touch arrives during it. The
// click is long, so that a loaded machine's delays never pass for a wait on
// it.
TEST_P(XorgDriverReading, TheClickRestsOnlyItsOwnPanel) {
    start_two("    Option \"Beep\" \"1\"\n    Option \"BeepLength\" \"8000\"\n" + reading(),
              "    Option \"Beep\" \"off\"\n" + reading());

    const auto clicked = std::chrono::steady_clock::now();
    panel->touch(Touch::Down, 2048, 1024);  // an 8-second click
    ASSERT_EQ(seen(1), "1+");
    other->touch(Touch::Move, 0, 100);
    EXPECT_TRUE(watch->wait_pointer(0, 18)) << watch->pointer().first;
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 8s) << "the other panel waited";
    panel->touch(Touch::Up, 2048, 1024);  // read once the rest is over
    EXPECT_EQ(seen(2, 12s), "1+1-");
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, 8s) << xorg->log();
}

// tovancal --screen with the X.Org driver running: the driver's properties
// hold the panel's whole range while it measures and the result at once.
class XorgCalibration : public XorgDriver {
protected:
    static constexpr int kWidth = 1024, kHeight = 768;
    // A calibration in force before: the tool must replace it.
    const std::string off_ =
        "    Option \"MinimumXPosition\" \"400\"\n    Option \"MaximumXPosition\" \"3600\"\n"
        "    Option \"MinimumYPosition\" \"300\"\n    Option \"MaximumYPosition\" \"3700\"\n";

    void start_tool(const std::vector<std::string> &more = {}) {
        tool.emplace(tovancal_screen(xorg->display(), more), dir / "cal.out", dir / "cal.err");
        ASSERT_NE(watch->find_window("tovancal"), 0u) << tool->err();
    }
    void touch(const Calibration &truth, Target target) {
        touch_target(*panel, truth, target, kWidth, kHeight);
    }
    std::string calibration() {
        const std::string props = xinput({"list-props", "panel"});
        const std::size_t at = props.find("TOVAN POS Axis Calibration");
        return at == std::string::npos ? props : props.substr(at, props.find('\n', at) - at);
    }

    std::optional<Child> tool;
};

TEST_F(XorgCalibration, FourTouchesFindTheMountingAndApplyIt) {
    for (const Mounting &m : kMountings) {
        SCOPED_TRACE(m.name);
        start(off_);
        start_tool();
        for (Target t : {tovan::calib::kTopLeft, tovan::calib::kTopRight, tovan::calib::kBottomLeft,
                         tovan::calib::kBottomRight})
            touch(m.truth, t);
        ASSERT_EQ(tool->wait(), 0) << tool->err();
        const Calibration got = tovan::calib::read_block(tool->out());
        EXPECT_TRUE(tovan::calib::near(got, m.truth)) << tovan::calib::show(got);
        std::printf("[ X.Org ] %s: %s, four touches in %.2f s\n", m.name,
                    tovan::calib::show(got).c_str(), seconds_taken(tool->err()));
        EXPECT_TRUE(contains(calibration(),
                             std::to_string(got.min_x) + ", " + std::to_string(got.max_x) + ", " +
                                 std::to_string(got.min_y) + ", " + std::to_string(got.max_y)))
            << calibration();
        expect_taps_on_targets(*panel, *watch, m.truth, kWidth, kHeight);
        watch.reset();
        xorg.reset();
        panel.reset();
    }
}

TEST_F(XorgCalibration, AMisclickIsAskedAgainAndEscapeLeavesTheOldCalibration) {
    const Calibration truth{0, 4095, 0, 4095, false};
    start(off_);
    const std::string before = calibration();
    ASSERT_TRUE(contains(before, "400, 3600, 300, 3700")) << before;
    start_tool();
    ASSERT_TRUE(eventually([&] { return contains(calibration(), "0, 4095, 0, 4095"); }))
        << "measured over the panel's whole range: " << calibration();
    touch(truth, tovan::calib::kTopLeft);
    touch(truth, tovan::calib::kBottomRight);  // meant for the top right
    ASSERT_TRUE(eventually([&] { return contains(tool->err(), "Misclick"); })) << tool->err();
    touch(truth, tovan::calib::kTopLeft);
    ASSERT_TRUE(eventually([&] { return contains(tool->err(), "\r1 of 4"); }));
    watch->key("Escape");
    EXPECT_EQ(tool->wait(), 1) << tool->err();
    EXPECT_EQ(calibration(), before);
}

// The file --output writes is one X.Org takes as it stands: alone in its
// xorg.conf.d, beside a configuration that gives only the screen, it makes
// the panel a device with the calibration measured.
TEST_F(XorgCalibration, TheWrittenFileLoadsTheDevice) {
    const Calibration truth = kMountings[1].truth;
    start(off_);
    const std::string file = dir / "50-tovanpos.conf";
    write_file(file, "an older file\n");
    start_tool({"--output", file});
    for (Target t : {tovan::calib::kTopLeft, tovan::calib::kTopRight, tovan::calib::kBottomLeft,
                     tovan::calib::kBottomRight})
        touch(truth, t);
    ASSERT_EQ(tool->wait(), 0) << tool->err();
    std::ifstream in(file);
    const std::string written(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(tool->out().find(written), std::string::npos) << "the file printed: " << written;
    watch.reset();
    xorg.reset();

    xorg.emplace(dir / "second", XorgConfig{xorg_screen_config(), {{"50-tovanpos.conf", written}}});
    watch.emplace(xorg->display());
    ASSERT_TRUE(panel->wait_commands(4, 3s) && device_on()) << xorg->log();
    EXPECT_TRUE(contains(xinput({"list", "--name-only"}), "panel\n")) << xorg->log();
    expect_taps_on_targets(*panel, *watch, truth, kWidth, kHeight);
}

// tovanposd follows the screen: after RandR changes its size, a touch at
// the panel's centre goes to the centre of the screen as it is now. The
// dummy video driver resizes but cannot rotate (xrandr -o left: BadMatch);
// a rotation's change of size is made with a screen taller than wide.
TEST_F(XorgDriver, TovanposdFollowsTheScreen) {
    tovan::sim::Options o;
    o.link = link();
    panel.emplace(o);
    std::string conf = xorg_screen_config(1024, 768);
    conf.replace(conf.find("Virtual 1024 768"), 16, "Virtual 1024 1024");
    xorg.emplace(dir.path(), XorgConfig{conf, {}});
    watch.emplace(xorg->display());
    write_file(dir / "XF86Config", "Section \"Xinput\"\n SubSection \"tovanpos\"\n  Port \"" +
                                       link() + "\"\n  Beep 0\n EndSubSection\nEndSection\n");
    Child daemon({bin("tovanposd"), "--module", module_path(), "--config", dir / "XF86Config",
                  "--display", xorg->display(), "--events"},
                 dir / "daemon.out", dir / "daemon.err");
    ASSERT_TRUE(panel->wait_commands(2, 3s) && device_on()) << daemon.err();
    const auto xrandr = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + xorg->display(),
                                         "/usr/bin/xrandr"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child run(argv, dir / "xrandr.out", dir / "xrandr.err");
        EXPECT_EQ(run.wait(), 0) << run.err();
    };
    struct Step {
        std::vector<std::string> xrandr;
        int width, height;
    };
    const Step steps[] = {
        {{}, 1024, 768},
        {{"-s", "800x600"}, 800, 600},
        {{"--output", "DUMMY0", "--mode", "640x480", "--fb", "768x1024"}, 768, 1024},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        if (!s.xrandr.empty())
            xrandr(s.xrandr);
        // Touched until the change has reached tovanposd. X keeps the
        // pointer within the mode's 640x480 on the screen of 768x1024:
        // where tovanposd sends it is what it printed.
        const std::string centre = "motion 2048 2048 -> " + std::to_string(s.width / 2) + " " +
                                   std::to_string(s.height / 2) + "\n";
        EXPECT_TRUE(eventually([&] {
            panel->touch(Touch::Move, 2048, 2048);
            return contains(daemon.out(), centre);
        })) << daemon.out();
    }
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// tovanpos(4)'s matrices for a rotated screen: X.Org's own "Coordinate
// Transformation Matrix" turns the driver's positions, the calibration
// left as it is.
TEST_F(XorgDriver, TheTransformationMatrixTurnsThePositions) {
    start("");
    struct Case {
        const char *rotation;
        std::vector<std::string> matrix;
        std::pair<int, int> top_left, bottom_left;  // where the panel's corners land
    };
    const Case cases[] = {
        {"left", {"0", "-1", "1", "1", "0", "0", "0", "0", "1"}, {1023, 0}, {0, 0}},
        {"right", {"0", "1", "0", "-1", "0", "1", "0", "0", "1"}, {0, 767}, {1023, 767}},
        {"inverted", {"-1", "0", "1", "0", "-1", "1", "0", "0", "1"}, {1023, 767}, {1023, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rotation);
        std::vector<std::string> args = {"set-prop", "panel", "Coordinate Transformation Matrix"};
        args.insert(args.end(), c.matrix.begin(), c.matrix.end());
        xinput(args);
        panel->touch(Touch::Move, 0, 0);
        EXPECT_TRUE(watch->wait_pointer(c.top_left.first, c.top_left.second))
            << watch->pointer().first << "," << watch->pointer().second;
        panel->touch(Touch::Move, 0, 4095);
        EXPECT_TRUE(watch->wait_pointer(c.bottom_left.first, c.bottom_left.second))
            << watch->pointer().first << "," << watch->pointer().second;
    }
}

// X.Org started without -noreset begins a new generation whenever its last
// client leaves, and frees what it lent the last one (timers, atoms): the
// driver keeps nothing across, so a report after the reset is read as any
// other, whatever the last generation did just before its end.
TEST_P(XorgDriverReading, ServerResetsRightAfterTouches) {
    resets = true;
    start(reading());
    for (int generation = 1; generation <= 10; ++generation) {
        SCOPED_TRACE(generation);
        const int commands = panel->commands();
        panel->touch(Touch::Down, 2048, 1024);
        ASSERT_EQ(seen(1), "1+");
        watch.reset();  // the only client leaves: a new generation
        ASSERT_TRUE(panel->wait_commands(commands + 2, 10s) && device_on()) << xorg->log();
        watch.emplace(xorg->display());
    }
    tap(1024, 3072);
    EXPECT_EQ(seen(2), "1+1-") << xorg->log();
    EXPECT_TRUE(watch->wait_pointer(256, 576));
    // Stopped between generations, not in the middle of one's end.
    const int commands = panel->commands();
    watch.reset();
    EXPECT_TRUE(panel->wait_commands(commands + 2, 10s) && device_on()) << xorg->log();
}

// Every line the driver logs reaches X.Org's log whole: a burst of reports
// at DebugLevel 4, the line of a pulled adapter after it, and a line longer
// than X.Org takes in one message (a second panel's long port path).
TEST_P(XorgDriverReading, EveryLineReachesTheLogWhole) {
    std::string far = dir.path();
    for (int i = 0; i < 6; ++i)
        far += "/" + std::string(200, 'a' + i);
    tovan::sim::Options o;
    o.link = link();
    panel.emplace(o);
    start_server("    Option \"DebugLevel\" \"4\"\n" + reading(),
                 section("far", far, "    Option \"Beep\" \"off\"\n"),
                 "    InputDevice \"far\" \"SendCoreEvents\"\n");
    ASSERT_TRUE(wait_read(*panel, true)) << xorg->log();
    const std::size_t started = xorg->log().size();

    constexpr int kTaps = 30;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < kTaps; ++i)
        for (Touch t : {Touch::Down, Touch::Up}) {
            const auto r = tovan::sim::report(1, t, 100 * i, 1000);
            burst.insert(burst.end(), r.begin(), r.end());
        }
    panel->send(burst);
    ASSERT_EQ(watch->buttons(2 * kTaps).size(), 2u * kTaps);
    panel.reset();  // the adapter pulled
    const std::string failed = "TOPOS: reading the panel port failed (";
    ASSERT_TRUE(eventually([&] { return contains(xorg->log(), failed); })) << xorg->log();

    const std::string log = xorg->log();
    int explained = 0;
    std::istringstream lines(log.substr(started));
    for (std::string line; std::getline(lines, line);)
        explained += line.ends_with("] TOPOS: Entering xf86TOPOSExplanate");
    EXPECT_EQ(explained, 2 * kTaps) << log;
    const std::size_t at = log.find(failed);
    EXPECT_EQ(log.substr(log.find(')', at), 30), "); the port is no longer read\n") << log;
    EXPECT_TRUE(
        contains(log, "TOPOS: cannot open the port " + far + ": No such file or directory\n"))
        << log;
}

// A terminal runs for months: at DebugLevel 0 the log stays as it was after
// the start while the panel is used or unplugged. The loss of the port is
// logged once when it goes and once when it comes back.
TEST_P(XorgDriverReading, TheLogDoesNotGrowAtDebugLevelZero) {
    start(reading());
    const std::string started = xorg->log();
    for (int i = 0; i < 20; ++i) {
        panel->touch(Touch::Down, 100 * i, 1000);
        for (int x = 0; x < 5; ++x)
            panel->touch(Touch::Move, 100 * i + x, 1000);
        panel->touch(Touch::Up, 100 * i + 5, 1000);
    }
    ASSERT_EQ(watch->buttons(40).size(), 40u);
    panel.reset();  // unplugged for a few tries of the port
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(replug()) << xorg->log();
    tap(0, 0);
    ASSERT_EQ(watch->buttons(42).size(), 42u);

    const std::string log = xorg->log();
    ASSERT_EQ(log.substr(0, started.size()), started);
    std::vector<std::string> added;
    std::istringstream lines(log.substr(started.size()));
    for (std::string line; std::getline(lines, line);)
        added.push_back(line.substr(line.find("] ") + 2));  // after the time stamp
    ASSERT_EQ(added.size(), 2u) << log.substr(started.size());
    EXPECT_TRUE(added[0].starts_with("TOPOS: reading the panel port failed (") &&
                added[0].ends_with("); the port is no longer read"))
        << added[0];
    EXPECT_EQ(added[1], "(II) tovanpos: panel: the panel is back");
}

// The pause between a command's lead byte and the command lasts its full
// 100 ms as the panel sees it, also at `xinput enable`, while X.Org's
// scheduler interrupts its main thread every few milliseconds.
TEST_F(XorgDriver, ThePauseBeforeACommandLastsItsLength) {
    start("");
    xinput({"disable", "panel"});
    const std::size_t before = panel->received().size();
    xinput({"enable", "panel"});
    ASSERT_TRUE(panel->wait_commands(4, 3s)) << xorg->log();
    const auto received = panel->received();
    ASSERT_EQ(received.size(), before + 5);
    for (std::size_t lead : {before, before + 2}) {
        SCOPED_TRACE(lead);
        ASSERT_EQ(received[lead].byte, 0xFF);
        // The panel's own reading of the two bytes may lag by some
        // milliseconds on a busy machine.
        EXPECT_GE(received[lead + 1].at - received[lead].at, 90ms);
    }
}

// The switch-on never holds X.Org's main thread: while a silent panel keeps
// it waiting for a reply (200 ms), the server answers a client's round trip
// at once.
TEST_P(XorgDriverReading, TheServerAnswersWhileThePanelSwitchesOn) {
    tovan::sim::Options o;
    o.link = link();
    o.reply = {};  // never answers
    panel.emplace(o);
    start_server(reading());
    ASSERT_TRUE(panel->wait_commands(2, 3s) && device_on()) << xorg->log();
    xinput({"disable", "panel"});
    const std::size_t before = panel->received().size();
    Child enable(
        {"/usr/bin/env", "DISPLAY=" + xorg->display(), "/usr/bin/xinput", "enable", "panel"},
        dir / "enable.out", dir / "enable.err");
    // The cold reset is on the wire; its reply is waited for.
    ASSERT_TRUE(eventually([&] { return panel->received().size() >= before + 2; }));
    const auto asked = std::chrono::steady_clock::now();
    watch->sync();
    const auto answered = std::chrono::steady_clock::now();
    std::size_t sent = 0;  // what the panel had received by the answer
    for (const auto &r : panel->received())
        sent += r.at <= answered;
    EXPECT_EQ(sent, before + 2)
        << "a round trip took "
        << std::chrono::duration<double, std::milli>(answered - asked).count() << " ms";
    EXPECT_EQ(enable.wait(), 0) << enable.err();
    EXPECT_TRUE(panel->wait_commands(4, 3s));
    EXPECT_TRUE(wait_read(*panel, false)) << xorg->log();
}
