// tovancal end to end, against the simulated panel mounted at /dev/ttyS3 in
// the private namespace of each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "output.hpp"
#include "panel_sim.hpp"

using namespace e2e;
using tovan::sim::Panel;
using tovan::sim::Touch;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kBanner = "TOVAN POS TouchPanel calibration tool for RZ-410\n";
const std::string kPrompt = "Prick the top-left corner for 3 times.\n";
const std::string kNext = "\rOK. Next time, prick the bottom-right corner for 3 times.\n";
const std::string kDone = "\rCalibration Completed. Add following lines to XF86Config\n\n";

std::string block(int min_x, int min_y, int max_x, int max_y) {
    return "Section \"Xinput\"\n"
           "    SubSection \"tovanpos\"\n"
           "        PanelType 1\n"
           "        DeviceName \"touchpanel\"\n"
           "        MinimumXPosition " +
           std::to_string(min_x) +
           "\n"
           "        MinimumYPosition " +
           std::to_string(min_y) +
           "\n"
           "        MaximumXPosition " +
           std::to_string(max_x) +
           "\n"
           "        MaximumYPosition " +
           std::to_string(max_y) +
           "\n"
           "        AlwaysCore\n"
           "    EndSubSection\n"
           "EndSection\n";
}

std::string progress(int n, int x, int y) {
    return "\r" + std::to_string(n) + " time(s) X: " + std::to_string(x) +
           " Y: " + std::to_string(y);
}

Bytes packet(std::uint8_t header, int x, int y) {
    auto r = tovan::sim::report(1, Touch::Up, x, y);
    r[0] = header;
    return r;
}

class Calibration : public ::testing::Test {
protected:
    // The tool's standard output goes to `out`; `args` follow its name.
    void start(int baud = 0, const std::string &out = "/tmp/out",
               const std::vector<std::string> &args = {}) {
        tovan::sim::Options options;
        options.baud = baud;
        options.reply.clear();
        port.reset();
        panel.emplace(options);
        port.emplace(panel->path(), "/dev/ttyS3");
        line_before = line_settings();
        std::vector<std::string> argv{bin("tovancal")};
        argv.insert(argv.end(), args.begin(), args.end());
        tool.emplace(argv, out, "/tmp/err");
        ASSERT_TRUE(wait_err(kPrompt));
        ASSERT_TRUE(wait_received(1));
    }
    bool wait_err(const std::string &text) {
        return eventually([&] { return tool->err().find(text) != std::string::npos; });
    }
    bool wait_received(std::size_t count) {
        return eventually([&] { return panel->received().size() >= count; });
    }
    // A whole touch: down, a move, and the lift that counts. False when the
    // machine held the simulated line up inside a report for as long as the
    // tool waits for a payload: the tool then rightly drops that report.
    bool touch(int x, int y, std::span<const std::size_t> cuts = {}) {
        constexpr auto kPayloadWait = 100ms;
        bool paced = true;
        for (auto [touch, off] : {std::pair{Touch::Down, 7}, {Touch::Move, 3}, {Touch::Up, 0}})
            paced &= panel->send(tovan::sim::report(1, touch, x + off, y + off), cuts, 2ms) <
                     kPayloadWait;
        return paced;
    }

    // The panel's line settings, whoever holds the port.
    termios line_settings() const { return panel->line_settings(); }

    std::optional<Panel> panel;
    std::optional<PortMount> port;
    std::optional<Child> tool;
    termios line_before{};
};

}  // namespace

// Waiting for the installer to reach the panel, the tool sleeps: it does not
// wake to look at a quiet line.
TEST_F(Calibration, WaitsForATouchAsleep) {
    start();
    const long before = tool->switches();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(tool->switches() - before, 20);
    touch(100, 200);
    EXPECT_TRUE(wait_err(progress(1, 100, 200)));
}

TEST_F(Calibration, SixLiftsGiveTheBlock) {
    struct Pacing {
        const char *name;
        int baud;
        std::vector<std::size_t> cuts;
    };
    for (const Pacing &p : {Pacing{"whole", 0, {}}, Pacing{"9600 baud", 9600, {}},
                            Pacing{"split", 0, {1}}, Pacing{"split twice", 9600, {2, 4}}}) {
        SCOPED_TRACE(p.name);
        // A run whose line the machine held up says nothing of the tool: it
        // runs again, a few times at most.
        bool paced = false;
        for (int run = 0; run < 3 && !paced; ++run) {
            start(p.baud);
            paced = true;
            for (auto [x, y] : {std::pair{100, 50},
                                {200, 150},
                                {300, 250},
                                {3900, 3800},
                                {3950, 3850},
                                {4000, 3900}})
                paced &= touch(x, y, p.cuts);
        }
        ASSERT_EQ(tool->wait(), 0);
        EXPECT_EQ(tool->out(), block(225, 175, 3962, 3862));
        EXPECT_EQ(tool->err(), kBanner + kPrompt + progress(1, 100, 50) + progress(2, 200, 150) +
                                   progress(3, 300, 250) + kNext + progress(1, 3900, 3800) +
                                   progress(2, 3950, 3850) + progress(3, 4000, 3900) + kDone);
        // The cold reset alone: no lead byte, no interval.
        ASSERT_FALSE(panel->received().empty());
        EXPECT_EQ(panel->received().size(), 1u);
        EXPECT_EQ(panel->received()[0].byte, 0x81);
        panel.reset();
    }
}

TEST_F(Calibration, OnlyLiftHeadersCount) {
    start();
    // Not lifts: 0x80, 0x81, 0x90 (a reply header, read with 4 bytes all the same).
    for (std::uint8_t header : {0x80, 0x81, 0x90})
        panel->send(packet(header, 1000, 1000));
    int i = 0;
    for (std::uint8_t header : {0x82, 0x92, 0xA2, 0x82, 0x82, 0x82}) {
        panel->send(packet(header, 5000 + i, 16383 - i));
        ++i;
    }
    ASSERT_EQ(tool->wait(), 0);
    // Above 4095 as measured: ((5000 + 5001) / 2 + 5002) / 2 = 5001.
    EXPECT_EQ(tool->out(), block(5001, 16381, 5004, 16378));
    EXPECT_NE(tool->err().find(progress(1, 5000, 16383) + progress(2, 5001, 16382)),
              std::string::npos);
}

TEST_F(Calibration, ShortPayloadIsNotCounted) {
    start();
    panel->send(Bytes{0x82, 0x10, 0x08});  // the rest never comes
    ASSERT_TRUE(wait_err("Oops. read error.\n"));
    for (int k = 0; k < 6; ++k)
        panel->send(packet(0x82, 100, 200));
    ASSERT_EQ(tool->wait(), 0);
    EXPECT_EQ(tool->out(), block(100, 200, 100, 200));
    EXPECT_EQ(tool->err().find(progress(1, 1040, 0)), std::string::npos);
}

TEST_F(Calibration, MissingPortGivesOnlyTheBannerAndTheError) {
    ASSERT_EQ(unlink("/dev/ttyS3"), 0);  // the private stand-in
    Child missing({bin("tovancal")}, "/tmp/out", "/tmp/err");
    EXPECT_EQ(missing.wait(), 1) << "a failure the shell sees";
    EXPECT_EQ(missing.out(), "");
    EXPECT_EQ(missing.err(), kBanner +
                                 "Oops, /dev/ttyS3: No such file or directory\n"
                                 "Oops, cannot initialize\n");
}

// A port that is not a terminal (a file named by mistake, /dev/null) is
// refused before a byte is written to it, and the tool ends with a failure.
TEST_F(Calibration, APortThatIsNotATerminalIsRefused) {
    write_file("/tmp/XF86Config", "Section \"Files\"\nEndSection\n");
    for (const char *path : {"/tmp/XF86Config", "/dev/null"}) {
        SCOPED_TRACE(path);
        Child refused({bin("tovancal"), path}, "/tmp/out", "/tmp/err");
        EXPECT_EQ(refused.wait(), 1);
        EXPECT_EQ(refused.out(), "");
        EXPECT_EQ(refused.err(), kBanner + "Oops, " + path +
                                     " is not a terminal: name the panel's serial port\n"
                                     "Oops, cannot initialize\n");
    }
    std::ifstream in("/tmp/XF86Config");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "Section \"Files\"\nEndSection\n");
}

// The line ends (the adapter is pulled) before the sixth lift: no block, and
// a failure the shell sees, as when the block cannot be written.
TEST_F(Calibration, AnIncompleteCalibrationIsAFailure) {
    start();
    touch(100, 200);
    ASSERT_TRUE(wait_err(progress(1, 100, 200)));
    panel->hang_up();
    EXPECT_EQ(tool->wait(), 1);
    EXPECT_EQ(tool->out(), "");
    EXPECT_NE(tool->err().find("Oops, /dev/ttyS3 ended before the calibration was complete\n"),
              std::string::npos)
        << tool->err();

    start(0, "/dev/full");
    for (int k = 0; k < 6; ++k)
        panel->send(packet(0x82, 10, 20));
    EXPECT_EQ(tool->wait(), 1);
    EXPECT_NE(tool->err().find(kDone + "Oops, the block could not be written to standard output\n"),
              std::string::npos)
        << tool->err();
}

// A panel on another port (a USB adapter): the block names it.
TEST_F(Calibration, AnotherPortIsNamedInTheBlock) {
    tovan::sim::Options options;
    options.baud = 0;
    options.reply.clear();
    panel.emplace(options);
    tool.emplace(std::vector<std::string>{bin("tovancal"), panel->path()}, "/tmp/out", "/tmp/err");
    ASSERT_TRUE(wait_err(kPrompt));
    for (int i = 0; i < 3; ++i)
        touch(100, 200);
    for (int i = 0; i < 3; ++i)
        touch(3900, 3800);
    EXPECT_EQ(tool->wait(), 0);
    std::string want = block(100, 200, 3900, 3800);
    want.insert(want.find("        DeviceName"), "        Port \"" + panel->path() + "\"\n");
    EXPECT_EQ(tool->out(), want);
}

TEST_F(Calibration, IdleLineAfterStrayBytesIsQuiet) {
    start();
    panel->send(Bytes{0x01, 0x02, 0x03});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tool->err(), kBanner + kPrompt) << "stray bytes dropped without a message";
    EXPECT_LT(tool->cpu_ms(), 100);
    tool->stop(SIGKILL);
}

TEST_F(Calibration, PortSettingsAreRestored) {
    for (int sig : {0, SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        start();
        EXPECT_EQ(line_settings().c_cflag & CBAUD, static_cast<tcflag_t>(B9600))
            << "the tool's own";
        if (sig == 0) {
            for (int k = 0; k < 6; ++k)
                panel->send(packet(0x82, 10, 20));
            EXPECT_EQ(tool->wait(), 0);
        } else {
            EXPECT_EQ(tool->stop(sig), 128 + sig);
            EXPECT_EQ(tool->out(), "") << "an interrupt prints no block";
        }
        const termios after = line_settings();
        const termios &before = line_before;
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
        panel.reset();
    }
}

// --format xorg prints the xorg.conf.d file in place of the block, and the
// closing line says where it goes; --output writes that file too.
TEST_F(Calibration, TheXorgFormAndItsFile) {
    start(0, "/tmp/out", {"--format", "xorg", "--output", "/tmp/50-tovanpos.conf"});
    for (auto [x, y] :
         {std::pair{100, 50}, {200, 150}, {300, 250}, {3900, 3800}, {3950, 3850}, {4000, 3900}})
        touch(x, y);
    ASSERT_EQ(tool->wait(), 0) << tool->err();
    const std::string file = tovan::calib::xorg_file({225, 3962, 175, 3862, false}, {});
    EXPECT_EQ(tool->out(), file);
    EXPECT_NE(tool->err().find("\rCalibration Completed. Save following lines as "
                               "/etc/X11/xorg.conf.d/50-tovanpos.conf\n\n"),
              std::string::npos)
        << tool->err();
    std::ifstream in("/tmp/50-tovanpos.conf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
}

// A file that cannot be written whole is not written at all: on a full
// disk the old file stays as it was, no part of the new one is left, and
// the tool says so with exit status 1.
TEST_F(Calibration, AnOutputThatFailsLeavesTheOldFile) {
    ASSERT_EQ(mkdir("/tmp/full", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/tmp/full", "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
    write_file("/tmp/full/50-tovanpos.conf", "the old file\n");
    {
        // Fill what is left.
        std::ofstream filler("/tmp/full/filler", std::ios::binary);
        filler << std::string(16384, 'x');
    }
    start(0, "/tmp/out", {"--output", "/tmp/full/50-tovanpos.conf"});
    for (int k = 0; k < 6; ++k)
        touch(100 + k, 200);
    EXPECT_EQ(tool->wait(), 1) << tool->err();
    EXPECT_NE(tool->err().find("Oops, cannot write /tmp/full/50-tovanpos.conf"), std::string::npos)
        << tool->err();
    std::ifstream in("/tmp/full/50-tovanpos.conf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the old file\n");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/tmp/full"))
        ++files;
    EXPECT_EQ(files, 2u) << "a part of the new file is left";
    umount2("/tmp/full", MNT_DETACH);
}
