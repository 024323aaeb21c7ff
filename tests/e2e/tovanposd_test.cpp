// tovanposd end to end: the module on a real X server (Xvfb), fed by the
// simulated panel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "daemon_fixture.hpp"

using namespace e2e;
using tovan::sim::Panel;
using tovan::sim::Touch;

// Going by the expected pixels, the default range of 0 to 4095 spans a 1024 by 768 screen, so raw
// 2048, 1024 lands at x 512, y 192; the same pair recurs in the tests below.
TEST_F(Daemon, TouchMovesThePointerAndClicks) {
    start("");
    panel->touch(Touch::Down, 2048, 1024);
    EXPECT_TRUE(watch.wait_pointer(512, 192));
    panel->touch(Touch::Up, 2048, 1024);
    EXPECT_EQ(watch.buttons(2),
              (std::vector<ButtonEvent>{{true, 1, 512, 192}, {false, 1, 512, 192}}));
    // The daemon prints each mapped motion as "motion raw -> screen" and then each button change,
    // so a single wait checks both the mapping and the order of the two events.
    EXPECT_TRUE(daemon->wait_out("motion 2048 1024 -> 512 192\nbutton 1 press\n"));

    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    EXPECT_FALSE(exists("/tmp/dori")) << "closing the device deletes the bridge";
}

// The touch goes down and is never lifted: the release that buttons(2) expects can come only from
// the daemon's own shutdown on SIGINT, at the last pointer position.
TEST_F(Daemon, StoppingLetsGoOfAHeldButton) {
    start("");
    panel->touch(Touch::Down, 2048, 1024);
    ASSERT_EQ(watch.buttons(1).size(), 1u);
    EXPECT_EQ(daemon->stop(SIGINT), 0);
    EXPECT_EQ(watch.buttons(2),
              (std::vector<ButtonEvent>{{true, 1, 512, 192}, {false, 1, 512, 192}}));
}

// Each case gives the body of the tovanpos subsection, the panel type the simulator speaks, one
// raw touch and the pixel it must reach.
TEST_F(Daemon, AxesByPanelTypeAndSwap) {
    struct Case {
        const char *name;
        std::string body;
        int type;
        int raw_x, raw_y;
        int x, y;
    };
    const Case cases[] = {
        {"type 0 mirrors both axes", "        PanelType 0\n        Port \"" + link() + "\"\n", 0,
         763, 751, 256, 576},
        {"swapped axes", "        SwapXY\n", 1, 1024, 2048, 512, 192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole reports: a type-0 report cut by a pause of this loaded
        // machine's making would rightly be dropped.
        tovan::sim::Options options;
        options.panel_type = c.type;
        options.baud = 0;
        start(c.body, options);
        panel->touch(Touch::Down, c.raw_x, c.raw_y);
        EXPECT_TRUE(watch.wait_pointer(c.x, c.y)) << daemon->out();
        panel->touch(Touch::Up, c.raw_x, c.raw_y);
        // Waiting for the release makes sure the whole touch went through before the daemon is
        // stopped and the panel torn down.
        EXPECT_TRUE(daemon->wait_out("button 1 release"));
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        // Dropping the panel lets the next case's start build a new one with that case's type.
        panel.reset();
    }
}

TEST_F(Daemon, HangUpReleasesWaitsQuietlyAndPicksThePanelUpAgain) {
    start("");
    panel->touch(Touch::Down, 2048, 1024);
    ASSERT_EQ(watch.buttons(1).size(), 1u);
    // Destroying the simulator while the button is held is the hang-up; the daemon must then send
    // the release itself.
    panel.reset();  // the adapter is pulled while the finger is down
    EXPECT_EQ(watch.buttons(2).back(), (ButtonEvent{false, 1, 512, 192}));

    const long before = daemon->cpu_ms();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(daemon->cpu_ms() - before, 100) << "no busy loop while the panel is away";
    EXPECT_TRUE(daemon->running());

    // A new simulator on the same link() path stands for the adapter plugged back in, which the
    // daemon has to find without a restart.
    tovan::sim::Options options;
    options.link = link();
    panel.emplace(options);
    ASSERT_TRUE(eventually([&] {
        return daemon->err().find("the panel is back") != std::string::npos;
    })) << daemon->err();
    panel->touch(Touch::Down, 4095, 4095);
    // The largest raw value, 4095, reaches the last pixel of each axis, 1023 and 767.
    EXPECT_TRUE(watch.wait_pointer(1023, 767));
    panel->touch(Touch::Up, 4095, 4095);
    // buttons(4) counts from the start of the test: the first press, the release forced by the
    // hang-up, and the new touch's press and release.
    EXPECT_EQ(watch.buttons(4).size(), 4u);
    const std::string err = daemon->err();
    EXPECT_NE(err.find("the panel's port failed"), std::string::npos) << err;
    EXPECT_NE(err.find("the panel is back"), std::string::npos) << err;
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

TEST_F(Daemon, GarbageFromThePanelIsSurvived) {
    start("");
    // A fixed seed gives the same noise on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> noise(4000);
    for (auto &b : noise)
        b = static_cast<std::uint8_t>(rng());
    // A lift header followed by four payload bytes, the shape of a report, releases whatever
    // button the noise may have left pressed.
    noise.push_back(0x82);  // a lift, so no button stays down
    noise.insert(noise.end(), {0, 0, 0, 0});
    tovan::sim::Options fast;
    panel->send(noise);
    tap(0, 0);
    // Reaching 0, 0 after the noise shows that the reader found the report boundaries again.
    EXPECT_TRUE(watch.wait_pointer(0, 0));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

TEST_F(Daemon, OtherSectionsAndSubsectionsAreSkipped) {
    // The simulator is created before the file is written so that the Port the file names already
    // exists when the daemon opens it.
    tovan::sim::Options options;
    options.link = link();
    panel.emplace(options);
    write_file(
        config(),
        "# a server's file\n"
        "Section \"Screen\"\n  SubSection \"Display\"\n    Depth 24\n  EndSubSection\nEndSection\n"
        "Section \"Xinput\"\n"
        "  SubSection \"Mouse\"\n    Port \"/dev/psaux\"\n  EndSubSection\n"
        "  SubSection \"tovanpos\"\n    Port \"" +
            link() +
            "\"\n    Beep 0\n  EndSubSection\n"
            "EndSection\n");
    run_daemon({"--verbose", "--log", dir / "log"});
    // The panel must have received two commands and the device must be on before the tap, or the
    // tap could come before the daemon reads the line.
    ASSERT_TRUE(panel->wait_commands(2, 3s) && device_on()) << daemon->err();
    tap(2048, 1024);
    EXPECT_TRUE(daemon->wait_out("button 1 release\n"));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    std::ifstream in(dir / "log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("tovanposd: line 8: no driver for SubSection \"Mouse\"; skipped\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(**) TOVAN POS input port: " + link() + "\n"), std::string::npos) << log;
    // With --log, the "(**)" lines go only to the file, not to standard error.
    EXPECT_EQ(daemon->err().find("(**)"), std::string::npos) << "the log went to the file";
}

// Each message names where the error stands, the token found there, and
// what was expected instead.
TEST_F(Daemon, BadConfigurationsEndWithTheirMessage) {
    // The range stated is the full span of a 32-bit int; every number error ends with this suffix.
    const std::string number =
        " (a whole number from -2147483648 to 2147483647, such as 225 or 0xE1)\n";
    const std::string keyword =
        " (a keyword of tovanpos(4), such as PanelType, Port or MinimumXPosition, or "
        "EndSubSection)\n";
    const std::string head = "Section \"Xinput\"\n SubSection \"tovanpos\"\n# the body\n";
    struct Case {
        const char *name;
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"number for the port", head + "Port 5\nEndSubSection\nEndSection\n",
         "Config Error: line 4, at 5: TOPOS: input port expected (a text in double quotes)\n"},
        {"port without quotes", head + "Port /dev/ttyUSB0\nEndSubSection\nEndSection\n",
         "Config Error: line 4, at /dev/ttyUSB0: TOPOS: input port expected (a text in double "
         "quotes)\n"},
        {"unknown keyword", head + "Frobnicate 3\nEndSubSection\nEndSection\n",
         "Config Error: line 4, at Frobnicate: TOVAN POS subsection keyword expected" + keyword},
        {"misspelt keyword", head + "MinimumXPositon 225\nEndSubSection\nEndSection\n",
         "Config Error: line 4, at MinimumXPositon: TOVAN POS subsection keyword expected" +
             keyword},
        {"a word for a number", head + "MinimumXPosition 2x7\nEndSubSection\nEndSection\n",
         "Config Error: line 4, at 2x7: TOPOS: minimum x position expected" + number},
        {"a value left out", head + "BeepLength\nBeep 0\nEndSubSection\nEndSection\n",
         "Config Error: line 5, at Beep: TOPOS: beep lengtyh expected" + number},
        {"a number in quotes", head + "Interval \"12\"\nEndSubSection\nEndSection\n",
         "Config Error: line 4, at \"12\": TOPOS: interval time expected" + number},
        {"missing EndSubSection", head + "Port \"/dev/null\"\n",
         "Fatal error: Unexpected EOF (missing EndSubSection)\n"},
        {"no Section", "Sektion \"Xinput\"\nEndSection\n",
         "Config Error: line 1, at Sektion: Section expected (the file is made of Section "
         "\"name\" ... EndSection)\n"},
        {"a subsection name without quotes",
         "Section \"Xinput\"\n SubSection tovanpos\n EndSubSection\nEndSection\n",
         "Config Error: line 2, at tovanpos: SubSection name expected, in double quotes, such "
         "as \"tovanpos\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(config(), c.file);
        run_daemon();
        EXPECT_EQ(daemon->wait(), 1);
        const std::string err = daemon->err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The message must also be the last text on standard error; min keeps substr in range when
        // err is shorter than the message.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.message.size())), c.message)
            << "the last word";
    }
}

TEST_F(Daemon, MissingPiecesGiveOneClearLine) {
    write_file(config(),
               "Section \"Xinput\"\nSubSection \"tovanpos\"\nEndSubSection\nEndSection\n");
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string line;
    };
    // Each case breaks exactly one input: a module file that does not exist, a configuration that
    // does not exist, a display with no server, or a file with no tovanpos subsection.
    const Case cases[] = {
        {"module",
         {bin("tovanposd"), "--module", dir / "none.so", "--config", config(), "--display",
          x.display()},
         "tovanposd: cannot load the module"},
        {"configuration",
         {bin("tovanposd"), "--module", module_path(), "--config", dir / "none", "--display",
          x.display()},
         "tovanposd: cannot read the configuration"},
        {"display",
         {bin("tovanposd"), "--module", module_path(), "--config", config(), "--display", ":999"},
         "tovanposd: cannot open the display :999: no X server answers there, or it refused "
         "this user (a session's display needs its XAUTHORITY)\n"},
        {"device",
         {bin("tovanposd"), "--module", module_path(), "--config", dir / "empty", "--display",
          x.display()},
         "configures no device of the module: it needs a SubSection \"tovanpos\" in a Section "
         "\"Xinput\"\n"},
    };
    // The file for the "device" case must exist before its child runs; it holds only a Files
    // section.
    write_file(dir / "empty", "Section \"Files\"\nEndSection\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.argv, dir / "out", dir / "err");
        EXPECT_EQ(child.wait(), 1);
        EXPECT_NE(child.err().find(c.line), std::string::npos) << child.err();
    }
}

// The click's pause follows the press inside the read; the press is on the
// display before it, not after.
TEST_F(Daemon, PressReachesTheDisplayBeforeTheClickPause) {
    start("        Beep 1\n        BeepLength 3000\n");  // a 3-second click
    const auto touched = std::chrono::steady_clock::now();
    panel->touch(Touch::Down, 2048, 1024);
    // The press must be seen within 2.5 s, under the 3 s click, so it cannot have been held back
    // until the pause ended.
    ASSERT_EQ(watch.buttons(1, 2500ms).size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - touched, 2500ms);
    panel->touch(Touch::Up, 2048, 1024);
    // The release may come only after the pause, so the wait here is longer than the click.
    EXPECT_EQ(watch.buttons(2, 5s).size(), 2u);
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

// The click's pause rests only the panel that clicked: another panel's
// touch, and SIGTERM, are answered during it. The click is long, so that a
// loaded machine's delays never pass for a wait on it.
TEST_F(Daemon, TheClickRestsOnlyItsOwnPanel) {
    tovan::sim::Options options;
    options.link = dir / "panel2";
    Panel other(options);
    // The body closes the first subsection and opens a second for the other panel, so one file
    // configures two devices.
    start(
        "        Beep 1\n        BeepLength 10000\n    EndSubSection\n"
        "    SubSection \"tovanpos\"\n        Port \"" +
        options.link + "\"\n        Beep 0\n");
    // The second panel must be set up before the click starts, or its touch could not be told
    // apart from a late start.
    ASSERT_TRUE(other.wait_commands(2, 3s));
    const auto clicked = std::chrono::steady_clock::now();
    panel->touch(Touch::Down, 2048, 1024);  // a 10-second click
    ASSERT_EQ(watch.buttons(1).size(), 1u);
    other.touch(Touch::Move, 0, 0);
    EXPECT_TRUE(watch.wait_pointer(0, 0));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    // The other panel's move and the stop together must finish before the 10 s click would end.
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 10s) << "something waited for it";
}
