// The host half of the X.Org binding: the X server's part for the driver,
// played on X.Org's behalf. The driver's host functions (host_functions.cpp)
// come here; the build makes them local to the driver file, so that the
// driver never reaches X.Org's functions of the same names, and this half
// reaches X.Org only through the glue (binding.h).
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "dori.h"
#include "driver.hpp"
#include "host.hpp"
#include "options.hpp"
#include "tokenizer.hpp"
#include "xf86host.h"

struct TovanDevice {
    void *pinfo = nullptr;
    DeviceIntRec dev{};
    LocalDevicePtr local = nullptr;
    unsigned rest_us = 0;         // the rest asked for during the last read
    bool quiet = false;           // logs nothing (see tovan_device_quiet)
    ResumeProc resume = nullptr;  // of the switch-on that waits
};

namespace {

// What the module expects of its host's version: the one tovanposd gives.
constexpr unsigned long kHostVersion = 50731008;

DeviceAssocPtr assoc = nullptr;
tovan::Tokenizer tokenizer{""};
LexRec token_value{};
bool config_failed = false;

// The panel device a server device of this host belongs to, or nullptr.
TovanDevice *device_of(DeviceIntPtr dev) {
    return dev != nullptr ? static_cast<TovanDevice *>(dev->host) : nullptr;
}

// The device whose callback runs on this thread: host functions without a
// device argument (AddEnabledDevice, RemoveEnabledDevice) act for it.
thread_local TovanDevice *current = nullptr;

void log_text(const std::string &text) {
    if (current == nullptr || !current->quiet)
        tovan_glue_log(text.c_str());
}

// Switches `current` to a device for the length of a callback.
class Acting {
public:
    explicit Acting(TovanDevice *device) : saved_(current) { current = device; }
    ~Acting() { current = saved_; }
    Acting(const Acting &) = delete;
    Acting &operator=(const Acting &) = delete;

private:
    TovanDevice *saved_;
};

}  // namespace

// ---- the host half, called by the glue ----

extern "C" {

TovanDevice *tovan_device_new(void *pinfo) {
    if (assoc == nullptr)
        init_module(kHostVersion);
    if (assoc == nullptr)
        return nullptr;
    auto device = std::make_unique<TovanDevice>();
    device->pinfo = pinfo;
    device->local = assoc->device_allocate();
    if (device->local == nullptr)
        return nullptr;
    device->dev.pub.devicePrivate = device->local;
    device->dev.host = device.get();
    device->local->dev = &device->dev;
    return device.release();
}

void tovan_device_free(TovanDevice *device) {
    if (device == nullptr)
        return;
    std::unique_ptr<TovanDevice> owned(device);
    Xfree(device->local->private_data);
    Xfree(device->local);
}

int tovan_device_configure(TovanDevice *device, const char *identifier, int verbose, int count,
                           const char *const *names, const char *const *values) {
    std::vector<tovan::xorg::Option> options;
    for (int i = 0; i < count; ++i)
        options.push_back({names[i], values[i]});
    const tovan::xorg::Subsection subsection = tovan::xorg::subsection_of(identifier, options);
    for (const std::string &message : subsection.messages)
        log_text(message + "\n");
    tokenizer = tovan::Tokenizer(subsection.text);
    config_failed = false;
    xf86Verbose = verbose;
    Acting acting(device);
    LocalDevicePtr devices[] = {device->local};
    const int result = device->local->device_config(devices, 0, 1, &token_value);
    return result != Success || config_failed ? 1 : 0;
}

const char *tovan_device_name(const TovanDevice *device) {
    return device->local->name;
}

void tovan_set_screens(int count, const int *widths, const int *heights) {
    static ScreenRec screens[MAXSCREENS];
    screenInfo.numScreens = 0;
    for (int i = 0; i < count && i < MAXSCREENS; ++i) {
        screens[i].width = static_cast<short>(widths[i]);
        screens[i].height = static_cast<short>(heights[i]);
        screenInfo.screens[screenInfo.numScreens++] = &screens[i];
    }
}

int tovan_device_screen(const TovanDevice *device, int *width, int *height) {
    const auto *rec = topos::record_of(device->local);
    *width = rec->screen_width;
    *height = rec->screen_height;
    return rec->screen_no;
}

static_assert(TOVAN_PENDING == Pending);

int tovan_device_control(TovanDevice *device, int mode) {
    Acting acting(device);
    if (mode == DEVICE_OFF || mode == DEVICE_CLOSE)
        device->resume = nullptr;  // the glue ended its wait
    return device->local->device_control(&device->dev, mode);
}

int tovan_device_resume(TovanDevice *device, int readable) {
    Acting acting(device);
    const ResumeProc resume = std::exchange(device->resume, nullptr);
    return resume != nullptr ? resume(device->local, readable != 0) : 1;
}

unsigned tovan_device_read(TovanDevice *device) {
    Acting acting(device);
    device->rest_us = 0;
    device->local->read_input(device->local);
    return (device->rest_us + 999) / 1000;
}

void tovan_device_quiet(TovanDevice *device, int quiet) {
    device->quiet = quiet != 0;
}

void tovan_device_calibration(const TovanDevice *device, int bounds[4], int *swap) {
    const auto *rec = topos::record_of(device->local);
    bounds[0] = rec->min_x;
    bounds[1] = rec->max_x;
    bounds[2] = rec->min_y;
    bounds[3] = rec->max_y;
    *swap = rec->swap_xy != 0;
}

void tovan_device_set_calibration(TovanDevice *device, const int bounds[4], int swap) {
    auto *rec = topos::record_of(device->local);
    rec->min_x = bounds[0];
    rec->max_x = bounds[1];
    rec->min_y = bounds[2];
    rec->max_y = bounds[3];
    rec->swap_xy = swap;
}

const char *tovan_device_port(const TovanDevice *device) {
    return topos::record_of(device->local)->port;
}

void tovan_set_bridge_group(long gid) {
    dori_set_group(gid);
}

void tovan_start_generation() {
    topos::debug_level = 0;
    dori_set_group(-1);
}

}  // extern "C"

// ---- the X server's part for the driver ----

namespace {

class XorgHost final : public tovan::Host {
public:
    void log(const std::string &text) override { log_text(text); }

    int next_token(const SymTabRec *table) override { return tokenizer.next(table, token_value); }
    void config_error(const char *msg) override {
        config_failed = true;
        log_text(std::string("tovanpos: configuration error: ") + msg + "\n");
    }
    void fatal(const std::string &text) override {
        config_failed = true;
        log_text(text + "\n");
    }
    void add_assoc(DeviceAssocPtr a) override { assoc = a; }

    // The glue builds X.Org's own device classes; the driver's calls are
    // answered by default.

    // The switch-on's waits are X.Org's timers and the port's readiness:
    // the server's main thread is never held.
    Bool wait_for_device(LocalDevicePtr local, int fd, unsigned long milliseconds,
                         ResumeProc resume) override {
        TovanDevice *device = device_of(local != nullptr ? local->dev : nullptr);
        if (device == nullptr)
            return FALSE;
        device->resume = resume;
        tovan_glue_wait(device->pinfo, fd, milliseconds);
        return TRUE;
    }

    void enable(int fd) override {
        if (current != nullptr)
            tovan_glue_enable(current->pinfo, fd);
    }
    void disable(int) override {
        if (current != nullptr)
            tovan_glue_disable(current->pinfo);
    }

    // The click's pause: the device leaves X.Org's input loop for its
    // length (the glue does it once the read is over); the input thread
    // goes on.
    void rest(LocalDevicePtr local, unsigned long microseconds) override {
        if (TovanDevice *device = device_of(local != nullptr ? local->dev : nullptr))
            device->rest_us += static_cast<unsigned>(microseconds);
    }
    void wake_up(LocalDevicePtr local, unsigned long microseconds) override {
        if (TovanDevice *device = device_of(local != nullptr ? local->dev : nullptr))
            tovan_glue_wake(device->pinfo, static_cast<unsigned>((microseconds + 999) / 1000));
    }

    // X.Org keeps its own idea of the screen: each device covers the screen
    // that its axes were made for (set_screen's default ignores the call).

    void motion(DeviceIntPtr dev, int is_absolute, int first_valuator, int,
                std::span<const int> v) override {
        TovanDevice *device = device_of(dev);
        if (device == nullptr || !is_absolute || first_valuator != 0 || v.size() < 2)
            return;
        LocalDevicePtr local = device->local;
        int x = 0, y = 0;
        if (local->conversion_proc(local, 0, 2, v[0], v[1], 0, 0, 0, 0, &x, &y))
            tovan_glue_post_motion(device->pinfo, x, y);
    }
    void button(DeviceIntPtr dev, int, int button, int is_down, int, int,
                std::span<const int>) override {
        if (TovanDevice *device = device_of(dev))
            tovan_glue_post_button(device->pinfo, button, is_down);
    }
};

}  // namespace

tovan::Host &tovan::host() {
    static XorgHost host;
    return host;
}
