/*
 * Makes one kernel input device per panel through the uinput node and passes each panel's gathered
 * events to it in one write per report. create_uinput_device declares a device's buttons, axes,
 * port and identity, then creates it. UinputOutput keeps devices by panel number, each with a
 * Frame that motion and button fill and end_report closes, writes and clears. A panel's events go
 * nowhere until attach has made its device, and close destroys them all.
 */
#include "uinput_output.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tovan::daemon {

UniqueFd create_uinput_device(const std::string &node, const uinput::Description &description) {
    UniqueFd fd(retry_eintr([&] { return ::open(node.c_str(), O_WRONLY | O_CLOEXEC); }));
    if (!fd.valid())
        return fd;
    const int f = fd.get();
    // No INPUT_PROP_DIRECT: with absolute X and Y and mouse buttons, udev's
    // input_id tags the device ID_INPUT_MOUSE whether it is set or not, and
    // libinput takes it as a pointer with absolute motion and a calibration
    // matrix, as it takes the virtual tablets of QEMU and VMware. The
    // property belongs to touchscreens and display tablets, which report
    // contacts (BTN_TOUCH, slots); this device presses mouse buttons.
    bool ok = ioctl(f, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(f, UI_SET_EVBIT, EV_ABS) == 0;
    for (const std::uint16_t code : uinput::kButtons)
        ok = ok && ioctl(f, UI_SET_KEYBIT, code) == 0;
    for (const uinput_abs_setup &axis : description.axes)
        ok = ok && ioctl(f, UI_SET_ABSBIT, axis.code) == 0 && ioctl(f, UI_ABS_SETUP, &axis) == 0;
    ok = ok && ioctl(f, UI_SET_PHYS, description.phys.c_str()) == 0 &&
         ioctl(f, UI_DEV_SETUP, &description.setup) == 0 && ioctl(f, UI_DEV_CREATE) == 0;
    // The saved errno survives fd.reset(), which closes the descriptor, so attach can still report
    // why the ioctl failed.
    if (!ok) {
        const int why = errno;
        fd.reset();
        errno = why;
    }
    return fd;
}

bool write_events(int fd, std::span<const input_event> events) {
    const ssize_t size = static_cast<ssize_t>(events.size_bytes());
    // A partial write counts as a failure, because the result must equal the span's full byte
    // size.
    return retry_eintr([&] { return ::write(fd, events.data(), events.size_bytes()); }) == size;
}

UinputOutput::UinputOutput(std::string node, uinput::Size range, Create create)
    : node_(std::move(node)), range_(range), create_(std::move(create)) {}

// The probe descriptor is dropped on return; it only checks that the node opens, and devices are
// made later in attach.
bool UinputOutput::open(std::string &why) const {
    UniqueFd probe(retry_eintr([&] { return ::open(node_.c_str(), O_WRONLY | O_CLOEXEC); }));
    if (!probe.valid())
        why = uinput::open_failure(node_, errno);
    return probe.valid();
}

// One screen whose size is the axis range, 16384 by 16384 by default.
std::vector<std::pair<int, int>> UinputOutput::screens() const {
    return {{range_.width, range_.height}};
}

UinputOutput::Device *UinputOutput::device(int panel) {
    const auto found = devices_.find(panel);
    return found != devices_.end() ? &found->second : nullptr;
}

bool UinputOutput::attach(int panel, const PanelInfo &info, std::string &why) {
    // A panel that is already attached keeps its device, and a second attach succeeds without
    // doing anything.
    if (device(panel) != nullptr)
        return true;
    UniqueFd fd = create_(node_, uinput::describe(info, range_));
    if (!fd.valid()) {
        why = std::string("cannot make its input device through ") + node_ + ": " +
              std::strerror(errno);
        return false;
    }
    devices_[panel] = Device{std::move(fd), info.name, {}, false};
    return true;
}

// The screen number is ignored, since every device covers the single screen.
void UinputOutput::motion(int panel, int, int x, int y) {
    if (Device *d = device(panel))
        d->frame.motion(x, y);
}

void UinputOutput::button(int panel, int button, bool down) {
    if (Device *d = device(panel))
        d->frame.button(button, down);
}

void UinputOutput::end_report(int panel) {
    Device *d = device(panel);
    if (d == nullptr)
        return;
    const auto events = d->frame.close();
    if (!events.empty()) {
        const bool taken = write_events(d->fd.get(), events);
        // Only the first failure in a run is logged; a write that succeeds resets refused, so the
        // next failure is logged again.
        if (!taken && !d->refused)
            std::fprintf(stderr, "tovanposd: \"%s\": the input device refused a report: %s\n",
                         d->name.c_str(), std::strerror(errno));
        d->refused = !taken;
    }
    // The frame is cleared whether or not the write succeeded, so a refused report is dropped
    // rather than sent again.
    d->frame.clear();
}

void UinputOutput::close() {
    // Failures of UI_DEV_DESTROY are ignored, and clearing the map then drops every descriptor.
    for (auto &[panel, d] : devices_)
        ioctl(d.fd.get(), UI_DEV_DESTROY);
    devices_.clear();
}

}  // namespace tovan::daemon
