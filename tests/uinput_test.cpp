// tovanposd --uinput without a kernel: the events the panel's reports become,
// through the module, its conversion onto the axis range and the output,
// with the device's descriptor one end of a SOCK_SEQPACKET pair, where every
// write(2) arrives as one packet. Creating a real device is for a real
// kernel (the VM tests).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "dori.h"
#include "driver_fixture.hpp"
#include "placement.hpp"
#include "sysio.hpp"
#include "temp_dir.hpp"
#include "uinput_output.hpp"

using namespace tovan::daemon;
using tovan::CallKind;
using tovan::UniqueFd;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

namespace {

std::string name_of(const input_event &e) {
    switch (e.type) {
        case EV_SYN: return e.code == SYN_REPORT ? "SYN_REPORT" : "EV_SYN ?";
        case EV_ABS: return e.code == ABS_X ? "ABS_X" : e.code == ABS_Y ? "ABS_Y" : "EV_ABS ?";
        case EV_KEY:
            return e.code == BTN_LEFT     ? "BTN_LEFT"
                   : e.code == BTN_MIDDLE ? "BTN_MIDDLE"
                   : e.code == BTN_RIGHT  ? "BTN_RIGHT"
                                          : "EV_KEY ?";
        default: return "type " + std::to_string(e.type);
    }
}

// "ABS_X 100", "BTN_LEFT 1", "SYN_REPORT".
Events text_of(std::span<const input_event> events) {
    Events out;
    for (const input_event &e : events)
        out.push_back(e.type == EV_SYN ? name_of(e) : name_of(e) + " " + std::to_string(e.value));
    return out;
}

// The packets waiting at `fd`, each as the events it holds.
std::vector<Events> packets(int fd) {
    std::vector<Events> out;
    for (;;) {
        input_event buf[64];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        EXPECT_EQ(n % static_cast<ssize_t>(sizeof(input_event)), 0);
        out.push_back(text_of(std::span(buf, static_cast<std::size_t>(n) / sizeof(input_event))));
    }
}

// A socket pair: the first end stands for the kernel device.
std::pair<UniqueFd, UniqueFd> packet_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Bytes type1(int status, int x, int y) {
    return {static_cast<std::uint8_t>(0x80 | status), static_cast<std::uint8_t>(x & 0x7F),
            static_cast<std::uint8_t>(x >> 7), static_cast<std::uint8_t>(y & 0x7F),
            static_cast<std::uint8_t>(y >> 7)};
}
Bytes press(int x, int y) {
    return type1(0, x, y);
}
Bytes slide(int x, int y) {
    return type1(1, x, y);
}
Bytes lift(int x, int y) {
    return type1(2, x, y);
}

// One read of the panel: the bytes it finds, the bridge byte set before it
// (0: none) or a hang-up of the line in their place, and the one write it
// must make.
struct Read {
    Bytes bytes;
    Events want;
    int bridge = 0;
    bool hang_up = false;
};

// A panel through the module and a UinputOutput, as tovanposd --uinput runs
// it, over the default axis range.
class UinputReports : public DriverTest {
protected:
    void SetUp() override {
        if (local != nullptr && rec().dori != nullptr)
            close_dori_bridge(rec().dori);
        DriverTest::SetUp();
        auto [device, kernel_end] = packet_pair();
        device_end = std::move(device);
        kernel = std::move(kernel_end);
        output.emplace("/dev/uinput", uinput::kDefaultSize,
                       [this](const std::string &, const uinput::Description &) {
                           return std::move(device_end);
                       });
    }
    void TearDown() override {
        if (rec().dori != nullptr)
            close_dori_bridge(rec().dori);
        DriverTest::TearDown();
    }

    void start(const std::string &config) {
        tovan::dori_set_path((dir / "dori").c_str());
        if (!config.empty()) {
            ASSERT_EQ(configure(config + "\nEndSubSection"), 0);
        }
        const auto [width, height] = output->screens().front();
        host.set_screens({{static_cast<short>(width), static_cast<short>(height)}});
        ASSERT_EQ(control(DEVICE_INIT), 0);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        port.reset(fds[0]);
        panel.reset(fds[1]);
        local->fd = port.get();
        AddEnabledDevice(local->fd);
        rec().dori = init_dori_bridge(0);
        ASSERT_NE(rec().dori, nullptr);
        std::string why;
        ASSERT_TRUE(output->attach(0, PanelInfo{"panel", "/dev/ttyS3", {}}, why)) << why;
        host.calls().clear();
    }

    // What tovanposd's server does with the module's posts of one read.
    void read_once() {
        local->read_input(local);
        for (const tovan::Call &c : host.calls()) {
            if (c.kind == CallKind::Motion) {
                int x = 0, y = 0;
                if (local->conversion_proc(local, 0, 2, c.args[3], c.args[4], 0, 0, 0, 0, &x, &y)) {
                    const Placement at = place(screenInfo, 0, x, y);
                    output->motion(0, at.screen, at.x, at.y);
                }
            } else if (c.kind == CallKind::Button) {
                output->button(0, c.args[1], c.args[2] != 0);
            }
        }
        host.calls().clear();
        output->end_report(0);
    }

    // Each read, then the one packet it wrote (or none).
    void run(const std::vector<Read> &reads) {
        for (std::size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            const Read &r = reads[i];
            if (r.hang_up) {
                panel.reset();
            } else {
                if (r.bridge != 0) {
                    ASSERT_EQ(dori_set_status(rec().dori, r.bridge), 0);
                }
                ASSERT_EQ(write(panel.get(), r.bytes.data(), r.bytes.size()),
                          static_cast<ssize_t>(r.bytes.size()));
            }
            read_once();
            const auto written = packets(kernel.get());
            ASSERT_LE(written.size(), 1u) << "one write per report";
            EXPECT_EQ(written.empty() ? Events{} : written.front(), r.want);
        }
    }

    TempDir dir;
    UniqueFd port, panel;
    UniqueFd device_end, kernel;  // the device's descriptor, the kernel's end
    std::optional<UinputOutput> output;
};

// Positions on the default range, 16384 a side: raw * 16384 / 4095 with the
// panel's own bounds (0..4095), so 2048 -> 8194 and 1024 -> 4097; the
// maximum, 16384, stops at the range's last value.
TEST_F(UinputReports, EachReportIsOneWriteOfItsEvents) {
    struct Case {
        const char *name;
        std::string config;
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {"press, move, release",
         "",
         {{press(2048, 1024), {"ABS_X 8194", "ABS_Y 4097", "BTN_LEFT 1", "SYN_REPORT"}},
          {slide(4095, 0), {"ABS_X 16383", "ABS_Y 0", "SYN_REPORT"}},
          {lift(4095, 0), {"ABS_X 16383", "ABS_Y 0", "BTN_LEFT 0", "SYN_REPORT"}}}},
        {"the bridge's middle and right buttons",
         "",
         {{press(0, 0), {"ABS_X 0", "ABS_Y 0", "BTN_MIDDLE 1", "SYN_REPORT"}, 1},
          {lift(0, 0), {"ABS_X 0", "ABS_Y 0", "BTN_MIDDLE 0", "SYN_REPORT"}},
          {press(0, 0), {"ABS_X 0", "ABS_Y 0", "BTN_RIGHT 1", "SYN_REPORT"}, 2},
          {lift(0, 0), {"ABS_X 0", "ABS_Y 0", "BTN_RIGHT 0", "SYN_REPORT"}}}},
        {"calibrated bounds land on the range's ends",
         "MinimumXPosition 225 MaximumXPosition 3962 MinimumYPosition 175 MaximumYPosition 3862",
         {{press(225, 175), {"ABS_X 0", "ABS_Y 0", "BTN_LEFT 1", "SYN_REPORT"}},
          {slide(3962, 3862), {"ABS_X 16383", "ABS_Y 16383", "SYN_REPORT"}},
          {slide(0, 4095), {"ABS_X 0", "ABS_Y 16383", "SYN_REPORT"}}}},
        {"swapped axes",
         "SwapXY",
         {{press(0, 4095), {"ABS_X 16383", "ABS_Y 0", "BTN_LEFT 1", "SYN_REPORT"}}}},
        // (2000 - 3900) * 16384 / (100 - 3900) = 8192
        {"a mirrored axis",
         "MinimumXPosition 3900 MaximumXPosition 100",
         {{press(3900, 0), {"ABS_X 0", "ABS_Y 0", "BTN_LEFT 1", "SYN_REPORT"}},
          {slide(2000, 0), {"ABS_X 8192", "ABS_Y 0", "SYN_REPORT"}},
          {slide(100, 0), {"ABS_X 16383", "ABS_Y 0", "SYN_REPORT"}}}},
        // The lift was lost: the held button goes up before it goes down
        // again, in a report of its own.
        {"a press while held",
         "",
         {{press(2048, 1024), {"ABS_X 8194", "ABS_Y 4097", "BTN_LEFT 1", "SYN_REPORT"}},
          {press(0, 0),
           {"ABS_X 0", "ABS_Y 0", "BTN_LEFT 0", "SYN_REPORT", "BTN_LEFT 1", "SYN_REPORT"}},
          {press(0, 0), {"ABS_X 0", "ABS_Y 0", "BTN_LEFT 0", "BTN_RIGHT 1", "SYN_REPORT"}, 2}}},
        {"a hang-up lets go of the held button",
         "",
         {{press(0, 0), {"ABS_X 0", "ABS_Y 0", "BTN_RIGHT 1", "SYN_REPORT"}, 2},
          {{}, {"BTN_RIGHT 0", "SYN_REPORT"}, 0, true}}},
        {"a reply is no report", "", {{{0x90, 0x05}, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(c.config);
        run(c.reads);
    }
}

// A type-0 panel's profile mirrors both axes: its (1010, 994) is the
// range's bottom-left corner.
TEST_F(UinputReports, TypeZeroPanel) {
    start("PanelType 0");
    const char touch[] = "T1010,0994";
    run({{Bytes(touch, touch + 10), {"ABS_X 0", "ABS_Y 16383", "BTN_LEFT 1", "SYN_REPORT"}}});
}

// One device per panel, made at its first switch-on and kept; a panel whose
// device cannot be made takes nothing from the others.
TEST(UinputOutput, OneDevicePerPanelMadeOnceAndDestroyedAtClose) {
    std::vector<std::string> made;
    std::vector<UniqueFd> kernels;
    bool refuse = true;
    UinputOutput output("/dev/uinput", {100, 50},
                        [&](const std::string &, const uinput::Description &d) {
                            made.emplace_back(d.setup.name);
                            if (refuse && made.back() == "first") {
                                errno = EACCES;
                                return UniqueFd();
                            }
                            auto [device, kernel] = packet_pair();
                            kernels.push_back(std::move(kernel));
                            return std::move(device);
                        });
    std::string why;
    EXPECT_FALSE(output.attach(0, {"first", "/dev/ttyS0", {}}, why));
    EXPECT_EQ(why, "cannot make its input device through /dev/uinput: Permission denied");
    ASSERT_TRUE(output.attach(1, {"second", "/dev/ttyS1", {}}, why));
    output.motion(0, 0, 1, 1);
    output.end_report(0);
    output.motion(1, 0, 99, 49);
    output.button(1, 1, true);
    output.end_report(1);
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_EQ(packets(kernels[0].get()),
              (std::vector<Events>{{"ABS_X 99", "ABS_Y 49", "BTN_LEFT 1", "SYN_REPORT"}}));
    output.end_report(1);
    EXPECT_TRUE(packets(kernels[0].get()).empty()) << "a read that posted nothing writes nothing";

    // Switched on again after a hang-up: the same device. The first panel
    // is tried again.
    refuse = false;
    ASSERT_TRUE(output.attach(1, {"second", "/dev/ttyS1", {}}, why));
    ASSERT_TRUE(output.attach(0, {"first", "/dev/ttyS0", {}}, why));
    EXPECT_EQ(made, (std::vector<std::string>{"first", "second", "first"}));

    output.close();
    for (const UniqueFd &kernel : kernels) {
        char byte = 0;
        EXPECT_EQ(recv(kernel.get(), &byte, 1, MSG_DONTWAIT), 0) << "the device is gone";
    }
}

TEST(UinputOutput, DescriptionOfAPanel) {
    // The module's axes: x over the panel's 4095 steps, y calibrated and
    // mirrored, 9500 raw units a metre: 431 and 388 mm.
    const PanelInfo info{
        "TOVAN POS touch panel", "/dev/ttyS3", {{0, 4095, 9500}, {3862, 175, 9500}}};
    const uinput::Description d = uinput::describe(info, {16384, 8192});
    EXPECT_STREQ(d.setup.name, "TOVAN POS touch panel");
    EXPECT_EQ(d.phys, "/dev/ttyS3");
    // The ids the documentation gives for udev rules and quirks to match.
    EXPECT_EQ(d.setup.id.bustype, BUS_RS232);
    EXPECT_EQ(d.setup.id.vendor, 0x7476);
    EXPECT_EQ(d.setup.id.product, 0x0001);
    EXPECT_EQ(d.setup.id.version, 0x0100);
    EXPECT_EQ(d.axes[0].code, ABS_X);
    EXPECT_EQ(d.axes[0].absinfo.minimum, 0);
    EXPECT_EQ(d.axes[0].absinfo.maximum, 16383);
    EXPECT_EQ(d.axes[0].absinfo.resolution, 38);  // 16384 / 431 mm
    EXPECT_EQ(d.axes[1].code, ABS_Y);
    EXPECT_EQ(d.axes[1].absinfo.maximum, 8191);
    EXPECT_EQ(d.axes[1].absinfo.resolution, 21);  // 8192 / 388 mm

    // A name longer than the kernel keeps is cut, and still ends.
    const uinput::Description long_name =
        uinput::describe({std::string(100, 'n'), "", {}}, {10, 10});
    EXPECT_EQ(std::string(long_name.setup.name), std::string(UINPUT_MAX_NAME_SIZE - 1, 'n'));
    EXPECT_EQ(long_name.axes[0].absinfo.resolution, 0) << "no axis from the module: unknown";
}

TEST(UinputOutput, SizeAndMessages) {
    struct SizeCase {
        const char *text;
        std::optional<uinput::Size> want;
    };
    const SizeCase sizes[] = {
        {"1920x1080", uinput::Size{1920, 1080}},
        {"2x32767", uinput::Size{2, 32767}},
        {"1x100", std::nullopt},
        {"100x32768", std::nullopt},
        {"800", std::nullopt},
        {"x600", std::nullopt},
        {"800x", std::nullopt},
        {"800x600x2", std::nullopt},
        {"-800x600", std::nullopt},
        {" 800x600", std::nullopt},
    };
    for (const SizeCase &c : sizes)
        EXPECT_EQ(uinput::parse_size(c.text), c.want) << c.text;

    EXPECT_EQ(uinput::open_failure("/dev/uinput", ENOENT),
              "/dev/uinput: No such file or directory: the kernel's uinput module is needed "
              "(modprobe uinput)");
    EXPECT_EQ(uinput::open_failure("/dev/uinput", EACCES),
              "/dev/uinput: Permission denied: the udev rule 70-tovanpos-uinput.rules gives the "
              "group uinput the right to make input devices; run tovanposd as a member of it "
              "(the service tovanposd-uinput does)");
    EXPECT_EQ(uinput::open_failure("/dev/uinput", EIO), "/dev/uinput: Input/output error");
}

}  // namespace
