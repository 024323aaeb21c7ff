// Faults tried on the running product: tovanposd on Xvfb with the simulated
// panel, each test in a private mount namespace with a /tmp of its own. Each
// scenario ends with no button held on the display, the daemon quiet, and
// nothing written through a file that is not the bridge.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <list>
#include <random>
#include <thread>

#include "daemon_fixture.hpp"
#include "dori.h"
#include "protocol.hpp"

using namespace e2e;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void store_bridge_byte(int value) {
    const int fd = open("/tmp/dori", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto byte = static_cast<unsigned char>(value);
    EXPECT_EQ(pwrite(fd, &byte, 1, 0), 1);
    close(fd);
}

class Faults : public Daemon {
protected:
    explicit Faults(const std::vector<std::string> &more_screens = {}) : Daemon(more_screens) {}

    // The subsection body that makes a panel of `type` on the test's line.
    std::string body_for(int type) const {
        return type == 1 ? "" : "        PanelType 0\n        Port \"" + link() + "\"\n";
    }

    // Presses and releases seen on the display, as "3+" and "3-".
    std::string seen(std::size_t count, std::chrono::milliseconds limit = 3s) {
        std::string out;
        for (const ButtonEvent &e : watch.buttons(count, limit))
            out += std::to_string(e.button) + (e.press ? "+" : "-");
        return out;
    }

    // The end every scenario must reach.
    void expect_clean_end(bool bridge_removed = true) {
        EXPECT_TRUE(eventually([&] { return watch.buttons_down() == 0; }, 2s))
            << "a button stays held: " << watch.buttons_down();
        ASSERT_TRUE(daemon->running()) << daemon->err();
        const long before = daemon->cpu_ms();
        std::this_thread::sleep_for(500ms);
        EXPECT_LT(daemon->cpu_ms() - before, 100) << "the daemon spins";
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        if (bridge_removed) {
            EXPECT_FALSE(exists("/tmp/dori"));
            EXPECT_FALSE(exists("/tmp/dori.lock"));
        }
    }
};

}  // namespace

// Two stray bytes on a type-0 line, then two taps 300 ms apart.
TEST_F(Faults, TypeZeroStrayBytesThenTwoTaps) {
    start(body_for(0), 0);
    panel->send(Bytes{0x36, 0x37});
    tap(1000, 500);
    std::this_thread::sleep_for(300ms);
    tap(500, 200);
    EXPECT_EQ(seen(4), "1+1-1+1-") << daemon->out();
    expect_clean_end();
}

// The daemon is held (stopped) for 150 ms in the middle of a type-0 lift,
// while the rest of the lift arrives: those bytes came in time, however
// late the daemon reads them, and the button is released. A report the line
// leaves unfinished is still dropped: the next touch after it lands.
TEST_F(Faults, TypeZeroLiftWhileTheDaemonIsHeld) {
    start(body_for(0), 0);
    panel->touch(Touch::Down, 2048, 1024);
    ASSERT_EQ(seen(1), "1+");
    const Bytes lift = tovan::sim::report(0, Touch::Up, 2048, 1024);
    const long before = process_bytes_read(daemon->pid());
    panel->send(std::span(lift).first(3));
    // Held only once it has read them, and soon after: a line it had seen
    // quiet for 50 ms would rightly drop them.
    const auto sent = std::chrono::steady_clock::now();
    while (process_bytes_read(daemon->pid()) < before + 3 &&
           std::chrono::steady_clock::now() - sent < 3s)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
    panel->send(std::span(lift).subspan(3));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
    EXPECT_EQ(seen(2), "1+1-") << daemon->out();

    panel->send(std::span(lift).first(5));  // cut short, and the line goes quiet
    std::this_thread::sleep_for(200ms);
    tap(100, 200);
    EXPECT_EQ(seen(4), "1+1-1+1-") << daemon->out();
    expect_clean_end();
}

// Noise over a lift, then the next touch: the held button is let go first.
TEST_F(Faults, APressWhileAButtonIsHeld) {
    start("");
    store_bridge_byte(1);
    panel->touch(Touch::Down, 100, 100);
    panel->send(Bytes{0x82, 0x05});
    panel->touch(Touch::Down, 200, 200);
    panel->touch(Touch::Up, 200, 200);
    EXPECT_EQ(seen(4), "2+2-1+1-") << daemon->out();
    expect_clean_end();
}

// The adapter is pulled during a touch and plugged in again: the button is
// let go at once, and the first touch after the replug presses.
TEST_F(Faults, UnplugAndReplugDuringATouch) {
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        start(body_for(type), type);
        panel->touch(Touch::Down, 2048, 1024);
        ASSERT_EQ(seen(1), "1+");
        panel.reset();
        EXPECT_EQ(seen(2), "1+1-");
        tovan::sim::Options options;
        options.panel_type = type;
        options.link = link();
        panel.emplace(options);
        ASSERT_TRUE(eventually([&] {
            return daemon->err().find("the panel is back") != std::string::npos;
        })) << daemon->err();
        tap(2048, 1024);
        EXPECT_EQ(seen(4), "1+1-1+1-");
        expect_clean_end();
        panel.reset();
        watch.forget_buttons();
    }
}

// A type-0 port that is a file, or /dev/null: its reports are read, then its
// end is the end of input, not a line to read in a busy loop.
TEST_F(Faults, APortWithAnEnd) {
    const std::string recorded = dir / "recorded";
    write_file(recorded, "T0100,0100R0100,0100");
    for (const std::string &port : {recorded, std::string("/dev/null")}) {
        SCOPED_TRACE(port);
        write_file(config(),
                   "Section \"Xinput\"\n SubSection \"tovanpos\"\n  PanelType 0\n"
                   "  Port \"" +
                       port + "\"\n EndSubSection\nEndSection\n");
        run_daemon();
        if (port == recorded) {
            EXPECT_TRUE(daemon->wait_out("button 1 release\n")) << daemon->err();
        }
        EXPECT_TRUE(eventually([&] {
            return daemon->err().find("reading the panel port failed") != std::string::npos;
        })) << daemon->err();
        expect_clean_end();
    }
}

// Reports stream while the device switches on: the replies are found among
// them, and the lift after them is read.
TEST_F(Faults, AFingerOnThePanelAtSwitchOn) {
    tovan::sim::Options options;
    options.link = link();
    panel.emplace(options);
    std::atomic<bool> streaming = true;
    std::thread finger([&] {
        while (streaming)
            panel->touch(Touch::Move, 2048, 1024);
    });
    launch("");
    std::this_thread::sleep_for(300ms);
    streaming = false;
    finger.join();
    panel->touch(Touch::Up, 2048, 1024);
    EXPECT_TRUE(daemon->wait_out("button 1 release\n")) << daemon->err();
    EXPECT_EQ(daemon->err().find("Reset failed"), std::string::npos) << daemon->err();
    tap(0, 0);
    EXPECT_EQ(seen(2), "1+1-");
    expect_clean_end();
}

// Answers that are no reply, or no answer at all: the panel still works,
// and nothing of the answer is taken for a touch.
TEST_F(Faults, ThePanelsAnswers) {
    const Bytes answers[] = {
        {}, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x90, 0x01}, {0x10, 0x00}};
    for (const Bytes &answer : answers) {
        SCOPED_TRACE(answer.size());
        tovan::sim::Options options;
        options.reply = answer;
        start("", options);
        EXPECT_EQ(seen(1, 300ms), "") << "no touch at switch-on";
        tap(2048, 1024);
        EXPECT_EQ(seen(2), "1+1-");
        expect_clean_end();
        watch.forget_buttons();
    }
}

// Garbage at full speed between 500 taps loses none of them.
TEST_F(Faults, GarbageBetweenTapsAtFullSpeed) {
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        tovan::sim::Options options;
        options.panel_type = type;
        options.baud = 0;
        start(body_for(type), options);
        std::mt19937 rng(type + 11);
        Bytes stream;
        for (int i = 0; i < 500; ++i) {
            // Stray bytes that cannot make a report of their own: payload
            // bytes and a header cut short (type 1), bytes that start no
            // report (type 0).
            const std::size_t count = rng() % 8;
            for (std::size_t k = 0; k < count; ++k) {
                std::uint8_t b = static_cast<std::uint8_t>(rng());
                if (type == 1)
                    b = k + 1 == count && rng() % 2 ? 0x80 | (b & 0x37) : b & 0x7F;
                else if (topos::type0::is_status_byte(b))
                    b = '5';
                stream.push_back(b);
            }
            for (Touch t : {Touch::Down, Touch::Up})
                for (std::uint8_t b : tovan::sim::report(type, t, 1000 + i, 2000 - i))
                    stream.push_back(b);
        }
        panel->send(stream);
        EXPECT_TRUE(eventually(
            [&] {
                const std::string out = daemon->out();
                std::size_t n = 0;
                for (std::size_t at = out.find("button 1 release"); at != std::string::npos;
                     at = out.find("button 1 release", at + 1))
                    ++n;
                return n == 500;
            },
            10s))
            << "taps lost";
        const std::string out = daemon->out();
        EXPECT_EQ(out.find("button 2"), std::string::npos);
        EXPECT_EQ(out.find("button 3"), std::string::npos);
        expect_clean_end();
        watch.forget_buttons();
    }
}

// One reader per port: a second daemon, or tovancal, beside a running one is
// told that the port is busy; the first goes on.
TEST_F(Faults, TwoReadersOfOnePort) {
    start("");
    Child second(
        {bin("tovanposd"), "--module", module_path(), "--config", config(), "--display", display},
        dir / "out2", dir / "err2");
    EXPECT_TRUE(eventually([&] { return second.err().find("is busy") != std::string::npos; }))
        << second.err();
    EXPECT_TRUE(second.running()) << "it waits for the port";

    PortMount ttys3(panel->path(), "/dev/ttyS3");
    Child tool({bin("tovancal")}, dir / "tool.out", dir / "tool.err");
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_NE(tool.err().find("Oops, /dev/ttyS3 is busy"), std::string::npos) << tool.err();

    tap(2048, 1024);
    EXPECT_EQ(seen(2), "1+1-");
    EXPECT_EQ(second.stop(SIGTERM), 0);
    expect_clean_end();
}

// /tmp is everybody's: a bridge planted by another user, or linked to
// another file, is not taken, and what was there stays as it was.
TEST_F(Faults, ABridgeThatIsNotTheDriversOwn) {
    if (!real_root())
        GTEST_SKIP() << "planting a file of another user needs the machine's root";
    write_file("/tmp/victim", "VICTIMDATA");
    struct Case {
        const char *name;
        std::function<void()> plant;
        std::string left;
    };
    const Case cases[] = {
        {"planted by nobody",
         [] {
             write_file("/tmp/dori", std::string("\x02\x00", 2));
             chmod("/tmp/dori", 0666);
             ASSERT_EQ(chown("/tmp/dori", 65534, 65534), 0);
         },
         std::string("\x02\x00", 2)},
        {"a hard link", [] { ASSERT_EQ(::link("/tmp/victim", "/tmp/dori"), 0); }, "VICTIMDATA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        start("");
        // Said once the port is set up: the bridge comes last.
        ASSERT_TRUE(eventually([&] {
            return daemon->err().find("is not a bridge of this user") != std::string::npos;
        })) << daemon->err();
        tap(2048, 1024);
        EXPECT_EQ(seen(2), "1+1-") << "the planted choice chooses nothing";
        expect_clean_end(false);
        EXPECT_EQ(read_text("/tmp/dori"), c.left);
        EXPECT_EQ(read_text("/tmp/victim"), "VICTIMDATA");
        unlink("/tmp/dori");
        panel.reset();
        watch.forget_buttons();
    }
}

// A bridge left by a driver that was killed: its choice is stale.
TEST_F(Faults, AStaleBridgeStartsCleared) {
    write_file("/tmp/dori", std::string("\x02\x00", 2));
    start("");
    ASSERT_TRUE(eventually([] { return bridge_byte() == 0; }))
        << "cleared, once the port is set up";
    tap(2048, 1024);
    EXPECT_EQ(seen(2), "1+1-");
    expect_clean_end();
}

// Another user holds what it can of the bridge, a choice is armed, and the
// driver stops (or is killed) and starts again: no other user may even read
// the bridge, and the next session's first touch is a left press.
TEST_F(Faults, AnotherUserKeepsNoChoiceAcrossARestart) {
    if (!real_root())
        GTEST_SKIP() << "acting as another user needs the machine's root";
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        start("");
        struct stat st {};
        ASSERT_EQ(stat("/tmp/dori", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Child holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                      "/usr/bin/flock", "-s", "/tmp/dori", "-c", "echo locked; exec sleep 60"},
                     dir / "holder.out", dir / "holder.err");
        EXPECT_FALSE(holder.wait_out("locked\n", 1s)) << "another user holds a lock on the bridge";
        store_bridge_byte(2);
        daemon->stop(sig);
        start("");
        // Switched on once the bridge is new (a killed driver's stays till
        // then).
        EXPECT_TRUE(eventually([] { return bridge_byte() == 0; })) << "a stale choice";
        tap(2048, 1024);
        EXPECT_EQ(seen(2), "1+1-");
        expect_clean_end();
        panel.reset();
        watch.forget_buttons();
    }
}

// scripts/run.sh stops for a live driver only: a bridge left by a driver
// that died is taken over. Setting up and building are left out: the run
// ends at the first command after the check.
TEST(RunScript, StopsOnlyForALiveDriver) {
    TempDir stubs;
    const std::pair<const char *, const char *> commands[] = {
        {"cmake", "exit 0"},
        {"mktemp", "echo past the check >&2; exit 1"},
        {"apt-get", "echo this machine lacks what the setup installs >&2; exit 1"},
        {"sudo", "echo this machine lacks what the setup installs >&2; exit 1"},
    };
    for (const auto &[name, body] : commands) {
        write_file(stubs / name, std::string("#!/bin/sh\n") + body + "\n");
        ASSERT_EQ(chmod((stubs / name).c_str(), 0755), 0);
    }
    auto run = [&] {
        Child script({"/usr/bin/env", "PATH=" + stubs.path() + ":" + std::getenv("PATH"),
                      std::string(TOVAN_SOURCE_DIR) + "/scripts/run.sh", "--display", ":99"},
                     stubs / "out", stubs / "err");
        EXPECT_EQ(script.wait(60s), 1);
        return script.err();
    };
    // A driver killed with its bridge open.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0)
        _exit(init_dori_bridge(0) != nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(exists("/tmp/dori") && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string err = run();
    if (err.find("lacks what the setup installs") != std::string::npos)
        GTEST_SKIP() << "scripts/setup.sh has not been run here";
    EXPECT_NE(err.find("past the check"), std::string::npos) << err;

    char *live = init_dori_bridge(0);
    ASSERT_NE(live, nullptr);
    err = run();
    EXPECT_NE(err.find("run: another tovanpos driver is running here (it holds /tmp/dori); stop "
                       "it first\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("past the check"), std::string::npos) << err;
    close_dori_bridge(live);
}

// SIGHUP and SIGQUIT end the daemon as SIGTERM does.
TEST_F(Faults, HangUpAndQuitSignals) {
    for (int sig : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        start("");
        panel->touch(Touch::Down, 2048, 1024);
        ASSERT_EQ(seen(1), "1+");
        EXPECT_EQ(daemon->stop(sig), 0);
        EXPECT_EQ(seen(2), "1+1-");
        EXPECT_EQ(watch.buttons_down(), 0u);
        EXPECT_FALSE(exists("/tmp/dori"));
        panel.reset();
        watch.forget_buttons();
    }
}

// The display's server hangs (stopped) with a button held, with the daemon
// idle or while reports stream in (they fill the connection): a stop signal
// still ends the daemon at once, its devices closed and the bridge removed.
TEST_F(Faults, AStopSignalWhileTheDisplayHangs) {
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "while reports stream" : "idle");
        XServer hung;
        display = hung.display();
        start("");
        panel->touch(Touch::Down, 2048, 1024);
        ASSERT_TRUE(daemon->wait_out("button 1 press\n"));
        hung.pause();
        const auto streamed = std::chrono::steady_clock::now() + 2s;
        while (streaming && std::chrono::steady_clock::now() < streamed)
            panel->touch(Touch::Move, 2048, 1024);
        ASSERT_TRUE(daemon->running());
        kill(daemon->pid(), SIGTERM);
        // It cuts the connection 0.4 s after the signal and closes the
        // devices at once; a leak-checking build then takes over a second
        // more to end.
        EXPECT_EQ(daemon->wait(5s), 1) << "still running 5 s after SIGTERM";
        EXPECT_NE(daemon->err().find(
                      "tovanposd: the display takes nothing; closing the devices without it\n"),
                  std::string::npos)
            << daemon->err();
        EXPECT_FALSE(exists("/tmp/dori"));
        hung.resume();
        daemon->stop(SIGKILL);
        panel.reset();
    }
}

// Three silent panels switch on, each waiting for replies that never come:
// a stop signal ends the daemon within a second, not once they are all on.
TEST_F(Faults, AStopSignalWhileSilentPanelsSwitchOn) {
    tovan::sim::Options silent;
    silent.reply.clear();
    std::list<Panel> panels;
    std::string body;
    for (int i = 0; i < 3; ++i) {
        silent.link = dir / ("panel" + std::to_string(i));
        panels.emplace_back(silent);
        body += "    SubSection \"tovanpos\"\n        Port \"" + silent.link +
                "\"\n        DeviceName \"panel" + std::to_string(i) + "\"\n    EndSubSection\n";
    }
    write_file(config(), "Section \"Xinput\"\n" + body + "EndSection\n");
    run_daemon();
    ASSERT_TRUE(eventually([&] { return !panels.front().received().empty(); })) << daemon->err();
    const auto stopped = std::chrono::steady_clock::now();
    kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->wait(5s), 0) << daemon->err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_FALSE(exists("/tmp/dori"));
}

// A daemon killed while a finger is down leaves button 1 held on the
// display; the next one lets it go as it starts, before any touch.
TEST_F(Faults, AButtonLeftHeldByAKilledDaemon) {
    start("");
    panel->touch(Touch::Down, 2048, 1024);
    ASSERT_EQ(seen(1), "1+");
    ASSERT_EQ(daemon->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_EQ(watch.buttons_down(), 1u) << "nobody let it go";
    unlink("/tmp/dori");  // the bridge it left: another test's matter
    run_daemon();
    EXPECT_EQ(seen(2), "1+1-") << daemon->err();
    EXPECT_EQ(watch.buttons_down(), 0u);
    EXPECT_NE(daemon->err().find("tovanposd: button 1 was left held on the display; released\n"),
              std::string::npos)
        << daemon->err();
    ASSERT_TRUE(device_on());
    tap(2048, 1024);
    EXPECT_EQ(seen(4), "1+1-1+1-");
    expect_clean_end();
}

// A calibration whose range runs backwards by one, or one so steep that the
// position passes the range of int, maps far off the screen: the pointer
// stops at the edge instead of wrapping round to the far side.
TEST_F(Faults, CoordinatesFarOffTheScreen) {
    for (const char *bounds : {"MinimumXPosition 4095 MaximumXPosition 4094",
                               "MinimumXPosition -2097152 MaximumXPosition -2097151"}) {
        SCOPED_TRACE(bounds);
        watch.move(512, 384);
        start(std::string("        ") + bounds + "\n");
        panel->touch(Touch::Down, 2048, 1024);
        EXPECT_TRUE(watch.wait_pointer(1023, 192)) << watch.pointer().first;
        panel->touch(Touch::Up, 2048, 1024);
        EXPECT_EQ(seen(2), "1+1-");
        expect_clean_end();
        panel.reset();
        watch.forget_buttons();
    }
}

// The display goes away while a button is held: every device is closed, the
// bridge removed, and the daemon says so and fails.
TEST_F(Faults, TheDisplayDiesWhileAButtonIsHeld) {
    XServer doomed;
    display = doomed.display();
    start("");
    panel->touch(Touch::Down, 2048, 1024);
    ASSERT_TRUE(daemon->wait_out("button 1 press\n"));
    doomed.kill();
    EXPECT_EQ(daemon->wait(), 1);
    EXPECT_NE(daemon->err().find("lost the connection to the display; closing the devices"),
              std::string::npos)
        << daemon->err();
    EXPECT_FALSE(exists("/tmp/dori"));
}

namespace {
class TwoScreens : public Faults {
protected:
    TwoScreens() : Faults({"800x600x24"}) {}
};
}  // namespace

// The panel maps onto its own screen, whichever screen the pointer was on.
TEST_F(TwoScreens, ThePanelsScreen) {
    start("        ScreenNo 1\n");
    panel->touch(Touch::Down, 2048, 2048);
    EXPECT_TRUE(eventually([&] {
        return watch.pointer_on_screen() == std::tuple{1, 400, 300};
    })) << std::get<0>(watch.pointer_on_screen())
        << daemon->out() << daemon->err();
    panel->touch(Touch::Up, 2048, 2048);
    EXPECT_TRUE(daemon->wait_out("button 1 release\n"));
    expect_clean_end();
}
