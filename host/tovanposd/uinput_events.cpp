#include "uinput_events.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tovan::daemon::uinput {

namespace {

std::optional<int> parse_side(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        value < kMinSide || value > kMaxSide)
        return std::nullopt;
    return value;
}

// The range's units per millimetre, from the module's own account of the
// axis: its raw units per metre, over the raw span that the conversion
// spreads on the range. 0 (unknown) when the module gave none.
int units_per_mm(int side, const PanelInfo::Axis &axis) {
    const std::int64_t span = std::abs(std::int64_t{axis.max} - axis.min);
    if (span == 0 || axis.resolution <= 0)
        return 0;
    const std::int64_t per_mm = (std::int64_t{side} * axis.resolution + span * 500) / (span * 1000);
    return static_cast<int>(std::clamp<std::int64_t>(per_mm, 1, INT_MAX));
}

}  // namespace

std::optional<Size> parse_size(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    const auto width = parse_side(text.substr(0, x));
    const auto height = parse_side(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    return Size{*width, *height};
}

Description describe(const PanelInfo &panel, Size range) {
    Description d;
    d.setup.id = {kBus, kVendor, kProduct, kVersion};
    // Cut to what the kernel keeps, its end included.
    panel.name.copy(d.setup.name, sizeof d.setup.name - 1);
    d.phys = panel.port;
    const int sides[] = {range.width, range.height};
    const std::uint16_t codes[] = {ABS_X, ABS_Y};
    for (int i = 0; i < 2; ++i) {
        d.axes[i].code = codes[i];
        d.axes[i].absinfo.minimum = 0;
        d.axes[i].absinfo.maximum = sides[i] - 1;
        d.axes[i].absinfo.resolution = units_per_mm(sides[i], panel.axes[i]);
    }
    return d;
}

void Frame::add(std::uint16_t type, std::uint16_t code, int value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    events_.push_back(event);
}

void Frame::motion(int x, int y) {
    add(EV_ABS, ABS_X, x);
    add(EV_ABS, ABS_Y, y);
}

void Frame::button(int button, bool down) {
    if (button < 1 || button > 3)
        return;
    const std::uint16_t code = kButtons[button - 1];
    // A lift and a press of one button in one report (the lift of the last
    // touch was lost) are two reports: within one, a reader that compares
    // the button states at each SYN_REPORT, as libinput does, would see
    // neither.
    const auto same = [&](const input_event &e) { return e.type == EV_KEY && e.code == code; };
    if (std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(open_), events_.end(), same))
        close();
    add(EV_KEY, code, down ? 1 : 0);
}

std::span<const input_event> Frame::close() {
    if (open_ < events_.size()) {
        add(EV_SYN, SYN_REPORT, 0);
        open_ = events_.size();
    }
    return events_;
}

void Frame::clear() {
    events_.clear();
    open_ = 0;
}

std::string open_failure(const std::string &node, int error) {
    std::string line = node + ": " + std::strerror(error);
    if (error == ENOENT || error == ENODEV || error == ENXIO)
        line += ": the kernel's uinput module is needed (modprobe uinput)";
    else if (error == EACCES || error == EPERM)
        line += std::string(": the udev rule ") + kUdevRule + " gives the group " + kGroup +
                " the right to make input devices; run tovanposd as a member of it (the "
                "service tovanposd-uinput does)";
    return line;
}

}  // namespace tovan::daemon::uinput
