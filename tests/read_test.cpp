// Reading reports through a pipe in place of the port: every byte the test
// writes is readable at once, so splits land exactly where the test puts
// them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "dori.h"
#include "driver_fixture.hpp"
#include "sysio.hpp"
#include "temp_dir.hpp"

using namespace topos;
using tovan::CallKind;
using tovan::motion;
using tovan::press;
using tovan::release;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Click {
    unsigned tone_arg = 0;
    int tones = 0;
};
Click clicks;

int record_tone(int, unsigned arg) {
    clicks.tone_arg = arg;
    ++clicks.tones;
    return 0;
}

Bytes text(const char *s) {
    return Bytes(s, s + std::strlen(s));
}

class Reading : public DriverTest {
protected:
    void SetUp() override {
        if (local != nullptr && rec().dori != nullptr)
            close_dori_bridge(rec().dori);
        DriverTest::SetUp();
        clicks = Click{};
        seams = Seams{"/dev/null", record_tone, default_seams().now_ms};
        tovan::dori_set_path((dir / "dori").c_str());
    }
    void TearDown() override {
        if (rec().dori != nullptr)
            close_dori_bridge(rec().dori);
        DriverTest::TearDown();
    }

    // Initialises a device of `type` and gives it the read end of a pipe as
    // its port, registered as on would register it.
    void start(int type) {
        if (type != 1)
            configure("PanelType " + std::to_string(type) + " EndSubSection");
        ASSERT_EQ(control(DEVICE_INIT), 0);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        port_.reset(fds[0]);
        panel_.reset(fds[1]);
        local->fd = port_.get();
        AddEnabledDevice(local->fd);
        host.calls().clear();
    }

    // Writes the bytes in parts split at `cuts`, letting the server read
    // after each part; answers the events posted.
    std::vector<std::string> feed(const Bytes &bytes, const std::vector<std::size_t> &cuts = {}) {
        std::size_t start = 0;
        auto part = [&](std::size_t end) {
            if (end > start) {
                EXPECT_EQ(write(panel_.get(), bytes.data() + start, end - start),
                          static_cast<ssize_t>(end - start));
            }
            start = end;
            host.pump(local);
        };
        for (std::size_t cut : cuts)
            part(cut);
        part(bytes.size());
        host.drop(CallKind::Log);
        host.drop(CallKind::Rest);  // the clicks have a test of their own
        return host.take_events();
    }

    TempDir dir;
    tovan::UniqueFd port_, panel_;
};

struct StreamCase {
    const char *name;
    int type;
    Bytes bytes;
    std::vector<std::string> want;
};

const StreamCase kStreams[] = {
    {"press", 1, {0x80, 0x10, 0x08, 0x20, 0x04}, {motion(1040, 544), press(1)}},
    {"press at the maximum", 1, {0x80, 0x7F, 0x1F, 0x7F, 0x1F}, {motion(4095, 4095), press(1)}},
    {"x above 4095 counts as 0", 1, {0x80, 0x08, 0x27, 0x00, 0x04}, {motion(0, 512), press(1)}},
    {"4096 on both axes", 1, {0x80, 0x00, 0x20, 0x00, 0x20}, {motion(0, 0), press(1)}},
    {"position and release",
     1,
     {0x81, 1, 0, 2, 0, 0x83, 3, 0, 4, 0, 0x82, 5, 0, 6, 0},
     {motion(1, 2), motion(3, 4), motion(5, 6), release(1)}},
    {"a lone payload byte", 1, {0x05}, {}},
    {"a reply is no touch", 1, {0x90, 0x05, 0xA0, 0x00, 0x81, 1, 0, 1, 0}, {motion(1, 1)}},
    {"noise before a report", 1, {0x00, 0x7F, 0x33, 0x82, 9, 0, 9, 0}, {motion(9, 9), release(1)}},
    {"a report cut by a new header", 1, {0x80, 0x10, 0x82, 1, 0, 1, 0}, {motion(1, 1), release(1)}},
    {"type 0 touch, touch, release",
     0,
     text("T1234,0567T1234,0567R1234,0567"),
     {motion(1234, 567), tovan::abs_press(1, 1234, 567), motion(1234, 567), motion(1234, 567),
      tovan::abs_release(1, 1234, 567)}},
    {"type 0 invalid status", 0, text(" 1234,0567"), {}},
    {"type 0 position only", 0, text("P0010,0020"), {motion(10, 20)}},
};

}  // namespace

TEST_F(Reading, StreamsGiveTheirEvents) {
    for (const StreamCase &c : kStreams) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(c.type);
        EXPECT_EQ(feed(c.bytes), c.want);
        host.expect_no_more_calls();
    }
}

// However the bytes are split into reads, the events are those of the whole
// stream: nothing is lost to a short read.
TEST_F(Reading, AnySplitGivesTheSameEvents) {
    std::mt19937 rng(1212);
    for (const StreamCase &c : kStreams) {
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            SetUp();
            start(c.type);
            EXPECT_EQ(feed(c.bytes, {cut}), c.want);
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> cuts;
            for (std::size_t i = 1; i < c.bytes.size(); ++i)
                if (rng() % 2 == 0)
                    cuts.push_back(i);
            SCOPED_TRACE(std::string(c.name) + " random round " + std::to_string(round));
            SetUp();
            start(c.type);
            EXPECT_EQ(feed(c.bytes, cuts), c.want);
        }
    }
}

TEST_F(Reading, OneReportPerCall) {
    start(1);
    const Bytes two = {0x80, 1, 0, 1, 0, 0x82, 2, 0, 2, 0};
    ASSERT_EQ(write(panel_.get(), two.data(), two.size()), 10);
    ReadInput(local);
    host.drop(CallKind::Log);
    EXPECT_EQ(host.take_events(), (std::vector<std::string>{motion(1, 1), press(1)}));
    ReadInput(local);
    host.drop(CallKind::Log);
    EXPECT_EQ(host.take_events(), (std::vector<std::string>{motion(2, 2), release(1)}));
}

TEST_F(Reading, ShortTypeZeroReadPostsNothingUntilComplete) {
    start(0);
    const Bytes report = text("T1234,0567");
    EXPECT_EQ(feed(Bytes(report.begin(), report.begin() + 7)), std::vector<std::string>{});
    EXPECT_EQ(feed(Bytes(report.begin() + 7, report.end())),
              (std::vector<std::string>{motion(1234, 567), tovan::abs_press(1, 1234, 567)}));
    EXPECT_EQ(rec().press_count, 1);
}

TEST_F(Reading, BridgeChoosesTheButtonOfOnePress) {
    struct Case {
        int stored;
        int button;
    };
    const Case cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {-1, 1}, {-128, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        SetUp();
        start(1);
        rec().dori = init_dori_bridge(0);
        ASSERT_NE(rec().dori, nullptr);
        const unsigned char byte = static_cast<unsigned char>(c.stored);
        tovan::UniqueFd file(open((dir / "dori").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(pwrite(file.get(), &byte, 1, 0), 1);
        EXPECT_EQ(feed({0x80, 1, 0, 1, 0}),
                  (std::vector<std::string>{motion(1, 1), press(c.button)}));
        EXPECT_EQ(rec().button, c.button);
        EXPECT_EQ(dori_get_status(rec().dori), 0) << "the choice is used up";
        // A later choice does not move the release.
        dori_set_status(rec().dori, 1);
        EXPECT_EQ(feed({0x82, 1, 0, 1, 0}),
                  (std::vector<std::string>{motion(1, 1), release(c.button)}));
        EXPECT_EQ(rec().button, 1);
        EXPECT_EQ(feed({0x80, 1, 0, 1, 0}), (std::vector<std::string>{motion(1, 1), press(2)}));
    }
}

// The click: a tone, and the panel rests as long (the host goes on).
TEST_F(Reading, ClickAtEveryBeepingPress) {
    start(1);
    auto press_and_take_rests = [&](const Bytes &bytes) {
        for (std::uint8_t b : bytes)
            EXPECT_EQ(write(panel_.get(), &b, 1), 1);
        host.pump(local);
        host.drop(CallKind::Log);
        host.take_events();
        return host.take(CallKind::Rest);
    };
    EXPECT_EQ(press_and_take_rests({0x80, 1, 0, 1, 0, 0x81, 1, 0, 1, 0, 0x82, 1, 0, 1, 0}),
              std::vector<std::string>{"xf86InputRest(100000)"});
    EXPECT_EQ(clicks.tones, 1);
    EXPECT_EQ(clicks.tone_arg, (100u << 16) | 1000u);

    // Only the low 16 bits of each value travel.
    rec().beep_length = 0x12345;
    rec().beep_frequency = 0x10010;
    EXPECT_EQ(press_and_take_rests({0x80, 1, 0, 1, 0}),
              std::vector<std::string>{"xf86InputRest(" + std::to_string(0x2345 * 1000) + ")"});
    EXPECT_EQ(clicks.tone_arg, (0x2345u << 16) | 0x0010u);

    // No console, no tone and no rest; beep off, neither.
    clicks = Click{};
    seams.console_path = (dir / "no-console").c_str();
    EXPECT_TRUE(press_and_take_rests({0x80, 1, 0, 1, 0}).empty());
    rec().beep = 0;
    seams.console_path = "/dev/null";
    EXPECT_TRUE(press_and_take_rests({0x80, 1, 0, 1, 0}).empty());
    EXPECT_EQ(clicks.tones, 0);
}

TEST_F(Reading, TracesAtTheirLevels) {
    start(1);
    debug_level = 4;
    write(panel_.get(), "\x80\x01\x00\x01\x00\x82\x01\x00\x01\x00", 10);
    host.pump(local);
    EXPECT_EQ(host.take_log(),
              "Entering ReadInput\nTOPOS: Entering xf86TOPOSGetPacket\nEntering xf86FTGetPacket\n"
              "TOPOS: Entering xf86TOPOSExplanate\nTOPOS: mbex: no bridge\nPRESS\n"
              "Entering ReadInput\nTOPOS: Entering xf86TOPOSGetPacket\nEntering xf86FTGetPacket\n"
              "TOPOS: Entering xf86TOPOSExplanate\nTOPOS: mbex: no bridge\nRELEASE\n");
    // A panel simply used logs nothing by default.
    debug_level = 0;
    write(panel_.get(), "\x80\x01\x00\x01\x00\x81\x02\x00\x01\x00\x82\x02\x00\x01\x00", 15);
    host.pump(local);
    EXPECT_EQ(host.take_log(), "");
}

TEST_F(Reading, NothingIsReadWithoutAReadyDevice) {
    start(1);
    const std::uint8_t press_report[] = {0x80, 1, 0, 1, 0};
    ASSERT_EQ(write(panel_.get(), press_report, 5), 5);
    std::uint8_t *packet = rec().packet;
    rec().packet = nullptr;
    ReadInput(local);
    rec().packet = packet;
    rec().panel_type = 2;
    ReadInput(local);
    rec().panel_type = 1;
    const int fd = local->fd;
    local->fd = -1;
    ReadInput(local);
    local->fd = fd;
    ReadInput(nullptr);
    host.expect_no_more_calls();
    // The report is still there for a ready device.
    ReadInput(local);
    host.drop(CallKind::Log);
    EXPECT_EQ(host.take_events(), (std::vector<std::string>{motion(1, 1), press(1)}));
}

// ---- faults on the line ----

namespace {
std::uint32_t fake_now = 0;
std::uint32_t fake_clock() {
    return fake_now;
}
}  // namespace

// Stray bytes on a type-0 line (noise, or the tail of a report when the port
// is opened mid-report) must not put every later report out of step.
TEST_F(Reading, TypeZeroKeepsStepAfterStrayBytes) {
    const std::vector<std::string> two_taps = {
        motion(1000, 2000), tovan::abs_press(1, 1000, 2000),
        motion(1000, 2000), tovan::abs_release(1, 1000, 2000),
        motion(3000, 100),  tovan::abs_press(1, 3000, 100),
        motion(3000, 100),  tovan::abs_release(1, 3000, 100)};
    for (const char *stray : {"67", "4,0567", "T12", " 9x"}) {
        SCOPED_TRACE(stray);
        SetUp();
        start(0);
        Bytes bytes = text(stray);
        for (const char *report : {"T1000,2000", "R1000,2000", "T3000,0100", "R3000,0100"})
            for (std::uint8_t b : text(report))
                bytes.push_back(b);
        EXPECT_EQ(feed(bytes), two_taps);
        EXPECT_EQ(rec().press_count, 0);
    }
}

// A report the line leaves unfinished is dropped once the line has been
// seen quiet for longer than a report takes: the host is asked to come back
// for that.
TEST_F(Reading, TypeZeroDropsAReportTheLineLeftUnfinished) {
    start(0);
    seams.now_ms = fake_clock;
    fake_now = 1000;
    EXPECT_EQ(feed(text("R1234")), std::vector<std::string>{});
    EXPECT_EQ(host.take(CallKind::WakeUp), std::vector<std::string>{"xf86InputWakeUp(51000)"});
    fake_now += 51;
    ReadInput(local);  // the host comes back as asked: nothing came
    host.expect_no_more_calls();
    EXPECT_EQ(feed(text("T0001,0002")),
              (std::vector<std::string>{motion(1, 2), tovan::abs_press(1, 1, 2)}));
}

// The host comes back 150 ms late (busy elsewhere) while the rest of a lift
// has arrived: those bytes came in time, and the lift is posted.
TEST_F(Reading, TypeZeroReportReadLateIsWhole) {
    start(0);
    seams.now_ms = fake_clock;
    fake_now = 1000;
    ASSERT_EQ(feed(text("T0001,0002")).size(), 2u);
    EXPECT_EQ(feed(text("R00")), std::vector<std::string>{});
    fake_now += 150;
    EXPECT_EQ(feed(text("01,0002")),
              (std::vector<std::string>{motion(1, 2), tovan::abs_release(1, 1, 2)}));
    EXPECT_EQ(rec().press_count, 0);
}

// A lift lost on the line: the next press lets go of the held button first.
TEST_F(Reading, APressWhileAButtonIsHeldReleasesItFirst) {
    start(1);
    rec().dori = init_dori_bridge(0);
    ASSERT_NE(rec().dori, nullptr);
    ASSERT_EQ(dori_set_status(rec().dori, 1), 0);
    EXPECT_EQ(feed({0x80, 1, 0, 1, 0, /* noise over the lift */ 0x82, 0x05, 0x80, 2, 0, 2, 0, 0x82,
                    2, 0, 2, 0}),
              (std::vector<std::string>{motion(1, 1), press(2), motion(2, 2), release(2), press(1),
                                        motion(2, 2), release(1)}));
}

// The port ends during a touch: its button is let go and the touch is over,
// for both panel types.
TEST_F(Reading, APortThatEndsDuringATouchLetsGoOfItsButton) {
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        SetUp();
        start(type);
        const Bytes down = type == 1 ? Bytes{0x80, 1, 0, 1, 0} : text("T0001,0001");
        ASSERT_EQ(feed(down).size(), 2u);
        const int fd = local->fd;
        panel_.reset();  // the far end goes away
        EXPECT_EQ(host.pump(local), 1) << "one read tells the end; no busy loop";
        host.drop(CallKind::Log);
        EXPECT_EQ(host.take(CallKind::Disable), std::vector<std::string>{tovan::disabled(fd)});
        EXPECT_EQ(host.take_events(), std::vector<std::string>{release(1)});
        EXPECT_EQ(rec().press_count, 0) << "the next touch after a replug presses";
        host.expect_no_more_calls();
    }
}

// A type-0 port that is a file: its reports are read, then its end is the
// end of input, not a line to read again and again.
TEST_F(Reading, TheEndOfAFileIsTheEndOfInput) {
    start(0);
    const std::string file = dir / "recorded";
    {
        tovan::UniqueFd out(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(write(out.get(), "T0001,0002R0001,0002", 20), 20);
    }
    for (const char *path : {file.c_str(), "/dev/null"}) {
        SCOPED_TRACE(path);
        port_.reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        local->fd = port_.get();
        AddEnabledDevice(local->fd);
        EXPECT_LE(host.pump(local), 4);
        EXPECT_EQ(host.enabled().count(local->fd), 0u) << "out of the input loop";
        host.drop(CallKind::Log);
        host.drop(CallKind::Enable);
        host.drop(CallKind::Disable);
        if (path == file.c_str()) {
            EXPECT_EQ(host.take_events(),
                      (std::vector<std::string>{motion(1, 2), tovan::abs_press(1, 1, 2),
                                                motion(1, 2), tovan::abs_release(1, 1, 2)}));
        }
        host.expect_no_more_calls();
    }
}
