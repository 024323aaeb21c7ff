// The host side of tovanposd: plays the X server's part for the module
// (configuration, device control, the input loop) and hands the events it
// posts to an output: a real X server through XTest, or kernel input devices
// through uinput.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calibration_channel.hpp"
#include "host.hpp"
#include "output.hpp"
#include "sysio.hpp"
#include "tokenizer.hpp"
#include "uinput_events.hpp"
#include "xf86host.h"

namespace tovan::daemon {

struct Settings {
    std::string module;
    std::string config = "/etc/X11/XF86Config";
    std::string display;  // empty: $DISPLAY
    bool uinput = false;  // kernel input devices in place of a display
    std::string uinput_node = "/dev/uinput";
    uinput::Size size = uinput::kDefaultSize;  // the devices' axis range
    std::string bridge_group;                  // empty: the user's own
    std::string log;                           // empty: standard error
    std::string socket;                        // the calibration channel; empty: $XDG_RUNTIME_DIR's
    bool events = false;
    bool verbose = false;
    FILE *events_out = stdout;  // where --events prints
};

// One configured device as the host holds it.
struct Device {
    DeviceIntRec dev{};
    LocalDevicePtr local = nullptr;
    int index = 0;            // in the configuration, from 0: its name for the output
    PanelInfo::Axis axes[2];  // as the module described them at init
    int screen = -1;          // the screen of the last converted position
    bool down = false;        // switched off after a failure, waiting to retry
    bool held = false;        // a press went to the output and its release not yet
    std::chrono::steady_clock::time_point resting_until{};  // its click
    // When the driver is to read it whether its port is readable or not.
    std::optional<std::chrono::steady_clock::time_point> wake_at;
    std::chrono::steady_clock::time_point retry_at{};
    // A switch-on that waits (for its port, or for the time to pass): what
    // resumes it, the port (-1 for none), until when, and whether it is the
    // first try.
    ResumeProc resume = nullptr;
    int resume_fd = -1;
    std::chrono::steady_clock::time_point resume_at{};
    bool first_on = false;
};

class Server final : public Host, private CalibrationChannel::Panels {
public:
    // The one server of the process; the host functions reach it here.
    static Server &get();

    // Runs the whole program; answers its exit status.
    int run(const Settings &settings);

    // ---- the host functions' calls ----
    void log(const std::string &text) override;
    [[noreturn]] void config_error(const char *msg) override;
    [[noreturn]] void fatal(const std::string &msg) override;
    int next_token(const SymTabRec *table) override;
    void add_assoc(DeviceAssocPtr assoc) override { assocs_.push_back(assoc); }
    void enable(int fd) override { enabled_.insert(fd); }
    void disable(int fd) override { enabled_.erase(fd); }
    void motion(DeviceIntPtr dev, int is_absolute, int first_valuator, int num_valuators,
                std::span<const int> valuators) override;
    void button(DeviceIntPtr dev, int is_absolute, int button, int is_down, int first_valuator,
                int num_valuators, std::span<const int> valuators) override;
    void set_screen(LocalDevicePtr local, int screen_number, int x, int y) override;
    // The axes describe the kernel devices of --uinput.
    void axis(DeviceIntPtr dev, int axis, int min_value, int max_value, int resolution, int min_res,
              int max_res) override;
    void rest(LocalDevicePtr local, unsigned long microseconds) override;
    void wake_up(LocalDevicePtr local, unsigned long microseconds) override;
    // The switch-on's waits are the loop's: a stop signal is seen during
    // them.
    Bool wait_for_device(LocalDevicePtr local, int fd, unsigned long milliseconds,
                         ResumeProc resume) override;

private:
    Server() = default;
    bool load_module(const std::string &path);
    bool set_bridge_group(const std::string &name);
    bool read_config(const std::string &path);
    void read_xinput_section();
    bool next_in_section(int &token);
    void skip_section();
    bool open_output();
    bool open_display();
    PanelInfo panel_info(const Device &device) const;
    void switch_on(Device &device, bool first);
    void resume_on(Device &device, bool readable);
    void finish_on(Device &device, int result, bool first);
    void switch_off(Device &device);
    void hang_up(Device &device);
    bool watch_stop_signals();
    int loop();
    void shut_down();
    // The display connection broke: every device is switched off and
    // closed (its bridge removed), for the process ends. X only.
    void display_lost();
    static void on_display_lost();
    Device *device_of(DeviceIntPtr dev);
    void follow_screens();
    void open_channel();

    // ---- the calibration channel's view of the panels ----
    int count() const override { return static_cast<int>(devices_.size()); }
    std::string name(int panel) const override;
    bool calibration(int panel, int bounds[4], bool &swap, std::string &port) const override;
    bool set_calibration(int panel, const int bounds[4], bool swap) override;

    Settings settings_;
    FILE *log_ = stderr;  // buffered; written when the loop goes idle
    Tokenizer tokenizer_{""};
    LexRec val_{};
    std::string config_path_;
    std::vector<DeviceAssocPtr> assocs_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<LocalDevicePtr> locals_;
    std::set<int> enabled_;
    void *module_ = nullptr;
    long bridge_gid_ = -1;  // --bridge-group's, -1 for none
    // The module's live calibration.
    int (*get_calibration_)(LocalDevicePtr, int[4], int *, const char **) = nullptr;
    int (*set_calibration_)(LocalDevicePtr, const int[4], int) = nullptr;
    std::unique_ptr<CalibrationChannel> channel_;
    std::unique_ptr<Output> output_;
    UniqueFd stop_requested_;                          // readable once a stop signal came
    CutDisplay cut_display_ = nullptr;                 // the display output's, or none
    std::vector<std::unique_ptr<ScreenRec>> screens_;  // as the module took them at init
    ScreenRec shown_sizes_[MAXSCREENS] = {};
    ScreenInfo shown_{};  // each screen as it is now, over shown_sizes_
    bool quiet_ = false;  // a retry logs nothing until it works
    bool shutting_down_ = false;
};

}  // namespace tovan::daemon
