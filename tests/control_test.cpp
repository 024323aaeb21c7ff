// Device control against the simulated panel on a real pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "dori.h"
#include "driver_fixture.hpp"
#include "panel_sim.hpp"
#include "temp_dir.hpp"

using namespace topos;
using namespace std::chrono_literals;
using tovan::CallKind;
using tovan::motion;
using tovan::press;
using tovan::release;
using tovan::sim::Panel;
using tovan::sim::Touch;
using Bytes = std::vector<std::uint8_t>;

namespace {

tovan::sim::Options options(Bytes reply, int type = 1, int baud = 9600) {
    tovan::sim::Options o;
    o.reply = std::move(reply);
    o.panel_type = type;
    o.baud = baud;
    return o;
}

class Control : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        tovan::dori_set_path(bridge().c_str());
    }
    void TearDown() override {
        // Closed, so that the process's one bridge goes with the test.
        if (local != nullptr && (local->fd >= 0 || rec().dori != nullptr))
            control(DEVICE_CLOSE);
        DriverTest::TearDown();
    }

    // Starts a panel and points the device's port at it.
    Panel &start_panel(tovan::sim::Options options = {}) {
        panel.emplace(options);
        if (options.panel_type != 1)
            configure("PanelType " + std::to_string(options.panel_type) + " EndSubSection");
        rec().port = panel->path().c_str();
        host.calls().clear();
        return *panel;
    }

    Bytes received() {
        Bytes out;
        for (const auto &r : panel->received())
            out.push_back(r.byte);
        return out;
    }
    // What the panel received, once that is `count` bytes (or a second
    // passed).
    Bytes received(std::size_t count) {
        for (int i = 0; i < 100 && panel->received().size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return received();
    }

    bool bridge_exists() const {
        struct stat st;
        return lstat(bridge().c_str(), &st) == 0;
    }
    std::string bridge() const { return dir / "dori"; }

    TempDir dir;
    std::optional<Panel> panel;
};

}  // namespace

namespace {
// Each wait's kind: "pause" (time only) or "reply" (for the port).
std::vector<std::string> kinds_of(const std::vector<tovan::TestHost::Wait> &waits, int fd) {
    std::vector<std::string> kinds;
    for (const auto &w : waits)
        kinds.push_back(w.fd == -1 ? "pause" : w.fd == fd ? "reply" : "fd " + std::to_string(w.fd));
    return kinds;
}
}  // namespace

TEST_F(Control, OnResetsAndSetsTheIntervalOfATypeOnePanel) {
    start_panel();
    ASSERT_EQ(control(DEVICE_INIT), 0);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(control(DEVICE_ON), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms)
        << "two commands, each after its pause";
    ASSERT_TRUE(panel->wait_commands(2, 1s));
    EXPECT_EQ(received(), (Bytes{0xFF, 0x81, 0xFF, 0x8B, 0x14}));
    // A host that keeps no time for the driver is asked, and the driver
    // waits in place: a pause of 100 ms, then the wait for the reply.
    EXPECT_EQ(kinds_of(host.waits(), local->fd),
              (std::vector<std::string>{"pause", "reply", "pause", "reply"}));
    EXPECT_GE(host.waits()[0].ms, 100u);

    EXPECT_GE(local->fd, 0);
    EXPECT_TRUE(device.dev.pub.on);
    EXPECT_EQ(host.take(CallKind::Enable), std::vector<std::string>{tovan::enabled(local->fd)});
    EXPECT_NE(rec().dori, nullptr);
    EXPECT_TRUE(bridge_exists());
    host.drop(CallKind::ButtonClass);
    host.drop(CallKind::ValuatorClass);
    host.drop(CallKind::Axis);
    host.drop(CallKind::FocusClass);
    host.drop(CallKind::MotionHistory);
    host.drop(CallKind::TypeAndName);
    host.expect_no_more_calls();  // nothing logged at level 0
}

// A host whose thread must not be held keeps the time of the switch-on's
// waits: on answers at once, with the lead byte of the cold reset written,
// and each wait the host finishes sends what comes next. The wire carries
// the same bytes with the same pauses, and the device is on (its bridge
// open) only once the last reply came.
TEST_F(Control, TheSwitchOnWaitsThroughAHostThatKeepsTheTime) {
    for (const Bytes &reply : {Bytes{0x90, 0x00}, Bytes{}}) {
        SCOPED_TRACE(reply.empty() ? "silent panel" : "panel that answers");
        SetUp();
        start_panel(options(reply));
        ASSERT_EQ(control(DEVICE_INIT), 0);
        host.keep_time(true);
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(control(DEVICE_ON), Pending);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 50ms) << "on waited in place";
        EXPECT_TRUE(host.waiting());
        EXPECT_EQ(kinds_of(host.waits(), local->fd), std::vector<std::string>{"pause"});
        EXPECT_FALSE(device.dev.pub.on);
        EXPECT_FALSE(bridge_exists());
        EXPECT_EQ(received(1), Bytes{0xFF});

        EXPECT_EQ(host.finish_waits(), 0);
        EXPECT_EQ(received(), (Bytes{0xFF, 0x81, 0xFF, 0x8B, 0x14}));
        const auto bytes = panel->received();
        for (std::size_t lead : {0, 2})
            EXPECT_GE(bytes[lead + 1].at - bytes[lead].at, 90ms);
        if (reply.empty()) {
            EXPECT_GE(bytes[2].at - bytes[1].at, 200ms) << "the reply waited for";
        }
        EXPECT_EQ(kinds_of(host.waits(), local->fd),
                  (std::vector<std::string>{"pause", "reply", "pause", "reply"}));
        EXPECT_TRUE(device.dev.pub.on);
        EXPECT_EQ(host.take(CallKind::Enable), std::vector<std::string>{tovan::enabled(local->fd)});
        EXPECT_TRUE(bridge_exists());
        control(DEVICE_CLOSE);
    }
}

// Off while the switch-on waits ends it: the port closes, and a host that
// resumes it all the same finds it over; an on after it starts afresh.
TEST_F(Control, OffEndsASwitchOnThatWaits) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    host.keep_time(true);
    ASSERT_EQ(control(DEVICE_ON), Pending);
    const ResumeProc resume = host.resume();
    ASSERT_EQ(control(DEVICE_OFF), 0);
    EXPECT_FALSE(host.waiting());
    EXPECT_EQ(local->fd, -1);
    EXPECT_EQ(resume(local, FALSE), 1);
    EXPECT_FALSE(device.dev.pub.on);
    EXPECT_EQ(received(1), Bytes{0xFF});

    ASSERT_EQ(control(DEVICE_ON), Pending);
    EXPECT_EQ(host.finish_waits(), 0);
    EXPECT_EQ(received(6), (Bytes{0xFF, 0xFF, 0x81, 0xFF, 0x8B, 0x14}));
    EXPECT_TRUE(device.dev.pub.on);
}

// The pause between a lead byte and its command lasts its whole length as
// the panel sees it, whatever signals interrupt the thread that waits
// meanwhile (X.Org's scheduler sends SIGALRM every few milliseconds).
TEST_F(Control, ThePausesLastTheirLengthWhateverSignalsCome) {
    start_panel();
    ASSERT_EQ(control(DEVICE_INIT), 0);
    struct sigaction interrupt {
    }, saved{};
    interrupt.sa_handler = [](int) {};  // no SA_RESTART
    sigaction(SIGALRM, &interrupt, &saved);
    sigevent to_this_thread{};
    to_this_thread.sigev_notify = SIGEV_THREAD_ID;
    to_this_thread.sigev_signo = SIGALRM;
    to_this_thread._sigev_un._tid = gettid();
    timer_t timer{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &to_this_thread, &timer), 0);
    const itimerspec every_2ms{{0, 2000000}, {0, 2000000}};
    timer_settime(timer, 0, &every_2ms, nullptr);
    const int result = control(DEVICE_ON);
    timer_delete(timer);
    sigaction(SIGALRM, &saved, nullptr);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(panel->wait_commands(2, 1s));
    const auto bytes = panel->received();
    ASSERT_EQ(bytes.size(), 5u);
    for (std::size_t lead : {0, 2}) {
        SCOPED_TRACE(lead);
        EXPECT_EQ(bytes[lead].byte, 0xFF);
        // The panel's own reading of the two bytes may lag by some
        // milliseconds on a busy machine.
        EXPECT_GE(bytes[lead + 1].at - bytes[lead].at, 90ms);
    }
}

TEST_F(Control, RepliesThatStillCountAsAnAnswer) {
    struct Case {
        const char *name;
        Bytes reply;
        int level;
        std::string log;
        std::chrono::milliseconds delay{0};
        bool twice = true;  // each of the two commands logs it
    };
    const Case cases[] = {
        {"silent panel", {}, 4, "timeout\n"},
        {"answer within the wait", {0x90, 0x00}, 4, "Return code: 0x90 Error code: 0x00\n", 100ms},
        // The late answer to the reset is read as the interval's answer.
        {"answer too late", {0x90, 0x00}, 4, "timeout\nSetting detection inteval", 300ms, false},
        {"error code", {0x90, 0x01}, 3, "Touch Panel error\n"},
        {"error code, quiet", {0x90, 0x12}, 2, ""},
        // A finger already on the panel: its reports come before the answer.
        {"reports first",
         {0x80, 1, 0, 1, 0, 0x81, 2, 0, 2, 0, 0x90, 0x0D},
         4,
         "Return code: 0x90 Error code: 0x0d\n"},
        {"stray bytes first", {0x10, 0x7F, 0xA0, 0x02}, 4, "Return code: 0xa0 Error code: 0x02\n"},
        {"plain code 0xFF", {0xB0, 0xFF}, 4, "Return code: 0xb0 Error code: 0xff\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto o = options(c.reply);
        o.reply_delay = c.delay;
        start_panel(o);
        ASSERT_EQ(control(DEVICE_INIT), 0);
        debug_level = c.level;
        host.calls().clear();
        EXPECT_EQ(control(DEVICE_ON), 0);
        const std::string log = host.take_log();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (c.twice && !c.log.empty()) {
            EXPECT_NE(log.find(c.log, log.find(c.log) + 1), std::string::npos) << log;
        }
        EXPECT_TRUE(device.dev.pub.on);
        control(DEVICE_CLOSE);
    }
}

// What is no reply is skipped until the wait's deadline, as from a silent
// panel; what is left after it is no touch.
TEST_F(Control, AnswersThatAreNoReplyLeaveNothingBehind) {
    struct Case {
        const char *name;
        Bytes reply;
    };
    const Case cases[] = {
        {"bit 7 clear", {0x10, 0x00}},
        {"shaped like a press, with a tail", {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {"a header alone", {0x90}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start_panel(options(c.reply));
        ASSERT_EQ(control(DEVICE_INIT), 0);
        debug_level = 4;
        host.calls().clear();
        EXPECT_EQ(control(DEVICE_ON), 0);
        const std::string log = host.take_log();
        EXPECT_NE(log.find("timeout\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Read error"), std::string::npos) << log;
        EXPECT_TRUE(device.dev.pub.on);
        EXPECT_EQ(received(), (Bytes{0xFF, 0x81, 0xFF, 0x8B, 0x14}));
        debug_level = 0;
        host.pump(local, 100);
        host.drop(CallKind::Log);
        EXPECT_EQ(host.take_events(), std::vector<std::string>{});
        control(DEVICE_CLOSE);
    }
}

TEST_F(Control, APortThatFailsDuringTheWaitFailsTheReset) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    std::thread unplug([&] {
        if (panel->wait_commands(1, 2s))
            panel->hang_up();
    });
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_ON), 1);
    unplug.join();
    EXPECT_EQ(host.take_log(), "Read error -1\nReset failed\n");
    EXPECT_EQ(local->fd, -1);
    EXPECT_FALSE(device.dev.pub.on);
    EXPECT_NE(rec().dori, nullptr) << "the bridge opens all the same";
    host.expect_no_more_calls();  // not registered
}

TEST_F(Control, PortThatCannotBeOpenedOrConfigured) {
    ASSERT_EQ(control(DEVICE_INIT), 0);
    const std::string missing = dir / "no-port";
    rec().port = missing.c_str();
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_ON), 1);
    EXPECT_EQ(
        host.take(CallKind::Error),
        std::vector<std::string>{tovan::error("Unalbe to open TOVAN POS touchscreen device")});
    EXPECT_EQ(host.take_log(),
              "TOPOS: cannot open the port " + missing + ": No such file or directory\n");
    EXPECT_EQ(local->fd, -1);
    EXPECT_NE(rec().dori, nullptr);
    EXPECT_TRUE(bridge_exists());
    host.expect_no_more_calls();

    if (geteuid() != 0) {  // root may open any file
        const std::string locked = dir / "locked";
        tovan::UniqueFd(open(locked.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0));
        rec().port = locked.c_str();
        EXPECT_EQ(control(DEVICE_ON), 1);
        EXPECT_NE(host.take_log().find(": Permission denied (the user must be in the dialout"),
                  std::string::npos);
        host.calls().clear();
    }

    // Not a terminal: the line settings are refused.
    rec().port = "/dev/null";
    EXPECT_EQ(control(DEVICE_ON), -1);
    EXPECT_EQ(host.take_log(), "Unable to configure TOVAN POS touchscreen portReset failed\n");
    EXPECT_EQ(local->fd, -1);
    host.expect_no_more_calls();
}

TEST_F(Control, OffAndCloseUnregisterAndClose) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    const int fd = local->fd;
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_OFF), 0);
    EXPECT_EQ(host.take(CallKind::Disable), std::vector<std::string>{tovan::disabled(fd)});
    EXPECT_EQ(local->fd, -1);
    EXPECT_FALSE(device.dev.pub.on);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the port is closed";
    EXPECT_TRUE(bridge_exists()) << "off keeps the bridge";

    // Off again: nothing to unregister.
    EXPECT_EQ(control(DEVICE_OFF), 0);
    host.expect_no_more_calls();

    ASSERT_EQ(control(DEVICE_ON), 0);
    debug_level = 2;
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_CLOSE), 0);
    EXPECT_EQ(host.take_log(), "TOPOS: touchscreen close...\nDone\n");
    host.drop(CallKind::Disable);
    host.expect_no_more_calls();
    EXPECT_EQ(local->fd, -1);
    EXPECT_FALSE(bridge_exists()) << "close deletes the bridge";
    EXPECT_EQ(rec().dori, nullptr);
    EXPECT_EQ(rec().packet, nullptr) << "close releases the packet buffer";
}

TEST_F(Control, MessagesAtLevelThree) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    debug_level = 3;
    host.calls().clear();
    ASSERT_EQ(control(DEVICE_ON), 0);
    EXPECT_EQ(host.take_log(),
              "TOPOS: touchscreen on...\n"
              "Try to see if the link is at the specified rate\n"
              "Cold Reset\n"
              "Setting detection inteval at 100ms(20)\n"
              "TOPOS: begin mbex bridge.\n"
              "TOPOS: mbex bridge open.\n"
              "Done.\n");
}

// A bridge the driver may not use is named in the log once, not at every
// switch-on (one a second while the port is gone). The bridge's own traces
// come at level 4, naming no address.
TEST_F(Control, TheBridgeInTheLog) {
    const std::string victim = dir / "victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(link(victim.c_str(), bridge().c_str()), 0);
    start_panel();
    ASSERT_EQ(control(DEVICE_INIT), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    EXPECT_EQ(host.take_log(),
              "TOPOS: no button-mode bridge, every touch presses the left button: " + bridge() +
                  " is not a bridge of this user: a file with 2 links; remove it "
                  "to use the button modes\n");
    ASSERT_EQ(control(DEVICE_OFF), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    EXPECT_EQ(host.take_log(), "") << "said once";

    unlink(bridge().c_str());
    debug_level = 4;
    ASSERT_EQ(control(DEVICE_OFF), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    ASSERT_NE(rec().dori, nullptr);
    const std::string log = host.take_log();
    EXPECT_NE(log.find("TOPOS: begin mbex bridge.\nhere "), std::string::npos) << log;
    EXPECT_NE(log.find("\ndori_init: mapped fd:"), std::string::npos) << log;
    EXPECT_EQ(log.find("addr"), std::string::npos) << log;
}

TEST_F(Control, TypeZeroGetsNoSettingsAndNoCommands) {
    start_panel(options({0x90, 0}, 0));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    debug_level = 3;
    ASSERT_EQ(control(DEVICE_ON), 0);
    const std::string log = host.take_log();
    EXPECT_NE(log.find("TOPOS: touchscreen opening : " + panel->path() + "\n"), std::string::npos);
    EXPECT_EQ(log.find("Cold Reset"), std::string::npos);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(received().empty());

    // On again while open: registered again.
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_ON), 0);
    EXPECT_EQ(host.take(CallKind::Enable).size(), 1u);
}

TEST_F(Control, TypeOneAlreadyOpenIsLeftAlone) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    const int fd = local->fd;
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_ON), 1);
    EXPECT_EQ(local->fd, fd);
    host.expect_no_more_calls();
    EXPECT_EQ(received().size(), 5u);
}

TEST_F(Control, InitBuildsTheClassesAndTakesTheScreen) {
    host.set_screens({{1024, 768}, {800, 600}});
    struct Case {
        int screen_no;
        int want_no, width, height;
    };
    for (const Case c : {Case{1, 1, 800, 600}, Case{2, 0, 1024, 768}, Case{-1, 0, 1024, 768}}) {
        SCOPED_TRACE(c.screen_no);
        rec().screen_no = c.screen_no;
        local->history_size = 7;
        host.calls().clear();
        ASSERT_EQ(control(DEVICE_INIT), 0);
        EXPECT_EQ(rec().screen_no, c.want_no);
        EXPECT_EQ(rec().screen_width, c.width);
        EXPECT_EQ(rec().screen_height, c.height);
        std::vector<std::string> calls;
        for (const auto &call : host.calls())
            calls.push_back(to_string(call));
        EXPECT_EQ(calls, (std::vector<std::string>{
                             "InitButtonClassDeviceStruct(3, 0, 1, 2, 3)",
                             "InitValuatorClassDeviceStruct(\"motion\", 2, 7, 1)",
                             "InitValuatorAxisStruct(0, 0, 4095, 9500, 0, 9500)",
                             "InitValuatorAxisStruct(1, 0, 4095, 9500, 0, 9500)",
                             "InitFocusClassDeviceStruct(\"\")",
                             "xf86MotionHistoryAllocate(\"\")",
                             "AssignTypeAndName(\"TOUCHSCREEN\", 0)",
                         }));
        EXPECT_NE(rec().packet, nullptr);
    }
}

TEST_F(Control, InitFailures) {
    struct Case {
        const char *name;
        std::optional<CallKind> failing_class;
        bool fail_buffer;
        int panel_type;
        int result;
        std::string log;
    };
    const Case cases[] = {
        {"button class", CallKind::ButtonClass, false, 1, 1,
         "Unable to allocate TOVAN POS touchscreen ButtonClassDeviceStructure\n"},
        {"valuator class", CallKind::ValuatorClass, false, 1, 1,
         "Unable to allocate TOVAN POS touchscreen ValuatorClassDeviceStruct\n"},
        {"focus class goes on", CallKind::FocusClass, false, 1, 0,
         "Unable to allocate TOVAN POS touchscreen FocusClassDeviceStructure\n"},
        {"packet buffer", std::nullopt, true, 1, 1, ""},
        {"panel type 2", std::nullopt, false, 2, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.failing_class)
            host.fail_class(*c.failing_class);
        if (c.fail_buffer)
            host.fail_alloc(1);
        rec().panel_type = c.panel_type;
        EXPECT_EQ(control(DEVICE_INIT), c.result);
        EXPECT_EQ(host.take_log(), c.log);
        EXPECT_EQ(rec().packet != nullptr, c.result == 0);
    }
    // Panel type 2 opens no port at on, yet opens the bridge.
    debug_level = 2;
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_ON), 1);
    EXPECT_EQ(local->fd, -1);
    EXPECT_NE(rec().dori, nullptr);
    const std::string log = host.take_log();
    EXPECT_EQ(
        log.rfind("TOPOS: touchscreen on...\nTOPOS: begin mbex bridge.\nTOPOS: mbex bridge open.\n",
                  0),
        0u)
        << log;
}

TEST_F(Control, UnsupportedModesAndMissingRecords) {
    for (int mode : {4, -1}) {
        EXPECT_EQ(control(mode), 1);
        EXPECT_EQ(host.take_log(), "Unsupported mode =" + std::to_string(mode) + "\n");
    }
    DeviceIntRec orphan{};
    EXPECT_EQ(xf86TOPOSControl(&orphan, DEVICE_INIT), 1);
    EXPECT_EQ(xf86TOPOSControl(nullptr, DEVICE_INIT), 1);
    host.expect_no_more_calls();
}

// From on to events: touches from the simulator, paced at 9600 baud and
// split across writes, give the same events as reports written whole.
TEST_F(Control, TouchesReachTheServerHoweverTheyArrive) {
    for (int type : {1, 0}) {
        const std::vector<std::string> want =
            type == 1 ? std::vector<std::string>{motion(2048, 1024), press(1), motion(2050, 1030),
                                                 motion(2050, 1030), release(1)}
                      : std::vector<std::string>{
                            motion(2048, 1024), tovan::abs_press(1, 2048, 1024), motion(2050, 1030),
                            motion(2050, 1030), tovan::abs_release(1, 2050, 1030)};
        struct Pacing {
            int baud;
            std::vector<std::size_t> cuts;
        };
        for (const Pacing &p : {Pacing{0, {}}, Pacing{9600, {}}, Pacing{0, {1}}, Pacing{0, {2, 4}},
                                Pacing{0, {3, 7}}}) {
            SCOPED_TRACE("type " + std::to_string(type) + " baud " + std::to_string(p.baud) +
                         " parts " + std::to_string(p.cuts.size() + 1));
            SetUp();
            start_panel(options({}, type, p.baud));
            ASSERT_EQ(control(DEVICE_INIT), 0);
            ASSERT_EQ(control(DEVICE_ON), 0);
            for (auto [touch, x, y] : {std::tuple{Touch::Down, 2048, 1024},
                                       {Touch::Move, 2050, 1030},
                                       {Touch::Up, 2050, 1030}})
                panel->send(tovan::sim::report(type, touch, x, y), p.cuts, 3ms);
            host.pump(local, 100);
            host.drop(CallKind::Log);
            EXPECT_EQ(host.take_events(), want);
            control(DEVICE_CLOSE);
        }
    }
}

TEST_F(Control, HangUpTakesThePortOutOfTheLoop) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    const int fd = local->fd;
    host.calls().clear();
    panel->hang_up();
    EXPECT_EQ(host.pump(local, 100), 1) << "one read finds the failure; no busy loop";
    EXPECT_EQ(host.take(CallKind::Disable), std::vector<std::string>{tovan::disabled(fd)});
    EXPECT_NE(host.take_log().find("reading the panel port failed"), std::string::npos);
    host.expect_no_more_calls();
}

// ---- faults around switching on and off ----

// A finger on the panel while the device switches on: its reports come
// before, between and after the replies; none of them fails the switch-on,
// and the lift after it is read.
TEST_F(Control, AFingerOnThePanelAtSwitchOn) {
    start_panel(options({0x90, 0x00}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    std::atomic<bool> streaming = true;
    std::thread finger([&] {
        while (streaming)
            panel->touch(Touch::Move, 100, 200);
    });
    host.calls().clear();
    const int result = control(DEVICE_ON);
    streaming = false;
    finger.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(device.dev.pub.on);
    panel->touch(Touch::Up, 100, 200);
    host.pump(local, 100);
    host.drop(CallKind::Log);
    host.drop(CallKind::Enable);
    const auto events = host.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), release(1));
}

// Off during a touch lets go of its button: nothing will lift it.
TEST_F(Control, OffDuringATouchLetsGoOfItsButton) {
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        SetUp();
        start_panel(options({}, type, 0));
        ASSERT_EQ(control(DEVICE_INIT), 0);
        ASSERT_EQ(control(DEVICE_ON), 0);
        panel->touch(Touch::Down, 10, 20);
        host.pump(local, 100);
        host.calls().clear();
        EXPECT_EQ(control(DEVICE_OFF), 0);
        host.drop(CallKind::Disable);
        EXPECT_EQ(host.take_events(), std::vector<std::string>{release(1)});
        EXPECT_EQ(control(DEVICE_OFF), 0);
        host.expect_no_more_calls();  // once only
        // On again: the first touch presses.
        ASSERT_EQ(control(DEVICE_ON), 0);
        panel->touch(Touch::Down, 10, 20);
        host.pump(local, 100);
        host.drop(CallKind::Enable);
        const auto events = host.take_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], type == 1 ? press(1) : tovan::abs_press(1, 10, 20));
        control(DEVICE_CLOSE);
    }
}

TEST_F(Control, OnAfterCloseWithoutInitRegistersNothing) {
    start_panel(options({}));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);
    ASSERT_EQ(control(DEVICE_CLOSE), 0);
    host.calls().clear();
    EXPECT_EQ(control(DEVICE_ON), 1);
    EXPECT_EQ(local->fd, -1);
    EXPECT_FALSE(device.dev.pub.on);
    EXPECT_EQ(host.take_log(),
              "TOPOS: the device is closed; it must be initialised before it is switched on\n");
    host.expect_no_more_calls();
    // An init brings it back.
    ASSERT_EQ(control(DEVICE_INIT), 0);
    EXPECT_EQ(control(DEVICE_ON), 0);
}

// One reader per port: a second device on the same port is told the port is
// busy, and gets it once the first lets it go.
TEST_F(Control, APortHasOneReader) {
    start_panel(options({}, 0));
    ASSERT_EQ(control(DEVICE_INIT), 0);
    ASSERT_EQ(control(DEVICE_ON), 0);

    LocalDevicePtr other = xf86TOPOSAllocate();
    ASSERT_NE(other, nullptr);
    tovan::HostDevice other_device = tovan::attach(other);
    other->dev = &other_device.dev;
    auto &other_rec = *record_of(other);
    other_rec = rec();
    other_rec.packet = nullptr;
    other_rec.dori = nullptr;
    ASSERT_EQ(xf86TOPOSControl(&other_device.dev, DEVICE_INIT), 0);
    host.calls().clear();
    EXPECT_EQ(xf86TOPOSControl(&other_device.dev, DEVICE_ON), 1);
    EXPECT_EQ(other->fd, -1);
    EXPECT_NE(host.take_log().find(panel->path() + " is busy: another program"), std::string::npos);

    ASSERT_EQ(control(DEVICE_OFF), 0);
    EXPECT_EQ(xf86TOPOSControl(&other_device.dev, DEVICE_ON), 0);
    EXPECT_GE(other->fd, 0);
    xf86TOPOSControl(&other_device.dev, DEVICE_CLOSE);
}
