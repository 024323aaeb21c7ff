// One kernel input device per panel, made through uinput: what Wayland
// compositors, X.Org's libinput driver and the console read through evdev.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>

#include "output.hpp"
#include "sysio.hpp"
#include "uinput_events.hpp"

namespace tovan::daemon {

// Makes the device a description tells through the uinput node. Answers its
// descriptor, or an invalid one with errno telling why.
UniqueFd create_uinput_device(const std::string &node, const uinput::Description &description);

// Writes events in one write(2): a reader sees a report whole or not at
// all. False, with errno, when they were not taken whole.
bool write_events(int fd, std::span<const input_event> events);

class UinputOutput final : public Output {
public:
    // Tests hand in their own `create` (a device is made only on a kernel
    // with uinput).
    using Create = std::function<UniqueFd(const std::string &node, const uinput::Description &)>;
    UinputOutput(std::string node, uinput::Size range, Create create = create_uinput_device);
    ~UinputOutput() override { close(); }
    UinputOutput(const UinputOutput &) = delete;
    UinputOutput &operator=(const UinputOutput &) = delete;

    // Whether this process may make devices through the node; otherwise the
    // reason, and what would grant it.
    bool open(std::string &why) const;

    // The range is the one screen the module maps onto.
    std::vector<std::pair<int, int>> screens() const override;
    // Makes the panel's device at its first switch-on and keeps it while the
    // port is gone: a replug is no hotplug for the compositor.
    bool attach(int panel, const PanelInfo &info, std::string &why) override;
    void motion(int panel, int screen, int x, int y) override;
    void button(int panel, int button, bool down) override;
    // The report leaves in one write.
    void end_report(int panel) override;
    // Destroys every device.
    void close() override;

private:
    struct Device {
        UniqueFd fd;
        std::string name;
        uinput::Frame frame;
        bool refused = false;  // a write failed: said once
    };
    Device *device(int panel);

    std::string node_;
    uinput::Size range_;
    Create create_;
    std::map<int, Device> devices_;
};

}  // namespace tovan::daemon
