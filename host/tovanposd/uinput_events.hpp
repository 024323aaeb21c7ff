// The panel as a kernel input device: what the device is, and the events a
// report becomes. Pure: no descriptor and no system call here (the kernel
// side is uinput_output).
#pragma once

#include <linux/input.h>
#include <linux/uinput.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"

namespace tovan::daemon::uinput {

// The identity every panel's device has, for udev rules and libinput quirks
// to match: bus RS-232, and ids of our own (0x7476 is "tv").
inline constexpr std::uint16_t kBus = BUS_RS232;
inline constexpr std::uint16_t kVendor = 0x7476;
inline constexpr std::uint16_t kProduct = 0x0001;
inline constexpr std::uint16_t kVersion = 0x0100;

// What grants /dev/uinput to the service's user, named in the messages.
inline constexpr const char *kUdevRule = "70-tovanpos-uinput.rules";
inline constexpr const char *kGroup = "uinput";

// The X buttons 1, 2 and 3 (left, the bridge's middle and right).
inline constexpr std::uint16_t kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};

// The axis range: ABS_X over 0..width-1, ABS_Y over 0..height-1.
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size &) const = default;
};
// Four times finer than the panel's own 4096 steps a side.
inline constexpr Size kDefaultSize{16384, 16384};
// A side is at least 2 (libinput takes no axis whose minimum is its
// maximum) and at most what the module's screen record holds.
inline constexpr int kMinSide = 2;
inline constexpr int kMaxSide = 32767;

// "WxH", as --size takes it; nothing when it is not that or out of range.
std::optional<Size> parse_size(std::string_view text);

// Everything the kernel is told about one panel's device.
struct Description {
    uinput_setup setup{};        // name, bus and ids
    std::string phys;            // the port
    uinput_abs_setup axes[2]{};  // ABS_X, ABS_Y
};
Description describe(const PanelInfo &panel, Size range);

// The events of the reports of one panel, gathered to leave in one write:
// a report's axis events, then its button events, then SYN_REPORT.
class Frame {
public:
    void motion(int x, int y);
    // Buttons other than 1..3 are none of the device's and are dropped.
    void button(int button, bool down);
    // Closes the report with SYN_REPORT: every event gathered since clear(),
    // empty when there is none. Valid until the next call.
    std::span<const input_event> close();
    void clear();

private:
    void add(std::uint16_t type, std::uint16_t code, int value);

    std::vector<input_event> events_;
    std::size_t open_ = 0;  // the first event after the last SYN_REPORT
};

// Why the node cannot be opened, and what grants it, in one line.
std::string open_failure(const std::string &node, int error);

}  // namespace tovan::daemon::uinput
