#include "server.hpp"

#include <dlfcn.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "channel_protocol.hpp"
#include "placement.hpp"
#include "sysio.hpp"
#include "uinput_output.hpp"

namespace tovan::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kServerVersion = 50731008;

// The signals that end the program as SIGTERM does: devices switched off and
// closed, buttons let go, the bridge removed.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, sig);
    return set;
}
constexpr auto kRetryPeriod = std::chrono::seconds(1);
// After a stop signal: how long the display has to take what is queued (the
// release of a held button), and how often the program is then looked at
// for a wait on a display that takes nothing.
constexpr auto kDisplayGrace = std::chrono::milliseconds(400);
constexpr auto kStallCheck = std::chrono::milliseconds(100);

enum Keyword { kSection = 1, kSubSection, kEndSection };

const SymTabRec kTopKeywords[] = {
    {kSection, "section"},
    {kSubSection, "subsection"},
    {kEndSection, "endsection"},
    {ENDSUBSECTION, "endsubsection"},
    {-1, ""},
};

}  // namespace

Server &Server::get() {
    static Server server;
    return server;
}

// The log is buffered: the loop writes it once a wake-up, after the
// events, not at every line.
void Server::log(const std::string &text) {
    if (!quiet_)
        std::fputs(text.c_str(), log_);
}

void Server::config_error(const char *msg) {
    std::fprintf(log_, "Config Error: %s: %s\n", tokenizer_.where().c_str(), msg);
    std::fflush(log_);
    std::exit(1);
}

void Server::fatal(const std::string &msg) {
    std::fprintf(log_, "Fatal error: %s\n", msg.c_str());
    std::fflush(log_);
    std::exit(1);
}

int Server::next_token(const SymTabRec *table) {
    return tokenizer_.next(table, val_);
}

bool Server::load_module(const std::string &path) {
    // The module resolves the host functions from this program.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "tovanposd: cannot load the module %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    auto entry = reinterpret_cast<int (*)(unsigned long)>(dlsym(handle, "init_module"));
    if (entry == nullptr) {
        std::fprintf(stderr, "tovanposd: %s has no init_module\n", path.c_str());
        return false;
    }
    entry(kServerVersion);
    module_ = handle;
    get_calibration_ =
        reinterpret_cast<decltype(get_calibration_)>(dlsym(handle, "xf86TOPOSGetCalibration"));
    set_calibration_ =
        reinterpret_cast<decltype(set_calibration_)>(dlsym(handle, "xf86TOPOSSetCalibration"));
    return true;
}

// The bridge is the module's: it gives the file the group when it makes it.
bool Server::set_bridge_group(const std::string &name) {
    const group *g = getgrnam(name.c_str());
    if (g == nullptr) {
        std::fprintf(stderr, "tovanposd: --bridge-group %s: no such group\n", name.c_str());
        return false;
    }
    auto set_group = reinterpret_cast<void (*)(long)>(dlsym(module_, "dori_set_group"));
    if (set_group == nullptr) {
        std::fprintf(stderr, "tovanposd: the module %s gives the bridge no group\n",
                     settings_.module.c_str());
        return false;
    }
    set_group(static_cast<long>(g->gr_gid));
    bridge_gid_ = static_cast<long>(g->gr_gid);
    return true;
}

// Reads the next token of a section into `token`; false at its EndSection.
bool Server::next_in_section(int &token) {
    token = next_token(kTopKeywords);
    if (token == EOF_TOKEN)
        fatal("Unexpected EOF (missing EndSection)");
    return token != kEndSection;
}

// Skips a section this host does not handle, subsections and all.
void Server::skip_section() {
    for (int token = 0; next_in_section(token);) {
    }
}

void Server::read_xinput_section() {
    for (int token = 0; next_in_section(token);) {
        if (token != kSubSection) {
            config_error(
                "SubSection expected in Section \"Xinput\" (SubSection \"tovanpos\" ... "
                "EndSubSection), or its EndSection");
        }
        if (next_token(nullptr) != STRING)
            config_error("SubSection name expected, in double quotes, such as \"tovanpos\"");
        const std::string name = val_.str;
        DeviceAssocPtr assoc = nullptr;
        for (DeviceAssocPtr a : assocs_)
            if (strcasecmp(a->config_section_name, name.c_str()) == 0)
                assoc = a;
        if (assoc == nullptr) {
            std::fprintf(log_, "tovanposd: line %d: no driver for SubSection \"%s\"; skipped\n",
                         tokenizer_.line(), name.c_str());
            for (int t = next_token(kTopKeywords); t != ENDSUBSECTION; t = next_token(kTopKeywords))
                if (t == EOF_TOKEN)
                    fatal("Unexpected EOF (missing EndSubSection)");
            continue;
        }
        LocalDevicePtr local = assoc->device_allocate();
        if (local == nullptr)
            fatal("cannot allocate an input device for \"" + name + "\"");
        locals_.push_back(local);
        auto device = std::make_unique<Device>();
        device->index = static_cast<int>(devices_.size());
        device->local = local;
        device->dev.pub.devicePrivate = local;
        local->dev = &device->dev;
        devices_.push_back(std::move(device));
        if (local->device_config(locals_.data(), static_cast<int>(locals_.size()) - 1,
                                 static_cast<int>(locals_.size()), &val_) != Success)
            fatal("the configuration of \"" + name + "\" failed");
    }
}

bool Server::read_config(const std::string &path) {
    if (!Tokenizer::from_file(path, tokenizer_)) {
        std::fprintf(stderr, "tovanposd: cannot read the configuration %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    for (;;) {
        const int token = next_token(kTopKeywords);
        if (token == EOF_TOKEN)
            return true;
        if (token != kSection)
            config_error("Section expected (the file is made of Section \"name\" ... EndSection)");
        if (next_token(nullptr) != STRING)
            config_error("Section name expected, in double quotes");
        if (strcasecmp(val_.str, "Xinput") == 0)
            read_xinput_section();
        else
            skip_section();
    }
}

bool Server::open_display() {
    const std::string path =
        (std::filesystem::path(settings_.module).parent_path() / kDisplayOutputFile).string();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto open =
        handle != nullptr ? reinterpret_cast<OpenDisplay>(dlsym(handle, kOpenDisplay)) : nullptr;
    cut_display_ =
        handle != nullptr ? reinterpret_cast<CutDisplay>(dlsym(handle, kCutDisplay)) : nullptr;
    if (open == nullptr || cut_display_ == nullptr) {
        std::fprintf(stderr, "tovanposd: cannot load the display output %s: %s\n", path.c_str(),
                     dlerror());
        return false;
    }
    std::string why;
    output_.reset(open(settings_.display, on_display_lost, why));
    if (output_ == nullptr) {
        std::fprintf(stderr, "tovanposd: %s\n", why.c_str());
        return false;
    }
    for (int button : output_->release_held_buttons())
        std::fprintf(log_, "tovanposd: button %d was left held on the display; released\n", button);
    return true;
}

bool Server::open_output() {
    std::string why;
    if (settings_.uinput) {
        // No display: the X output is never loaded.
        auto devices = std::make_unique<UinputOutput>(settings_.uinput_node, settings_.size);
        if (!devices->open(why)) {
            std::fprintf(stderr, "tovanposd: %s\n", why.c_str());
            return false;
        }
        output_ = std::move(devices);
    } else if (!open_display()) {
        return false;
    }
    // The module's conversion maps onto these: the display's screens, or
    // the devices' axis range.
    screenInfo = ScreenInfo{};
    for (const auto &[width, height] : output_->screens()) {
        if (screenInfo.numScreens == MAXSCREENS)
            break;
        screens_.push_back(std::make_unique<ScreenRec>(
            ScreenRec{static_cast<short>(width), static_cast<short>(height)}));
        screenInfo.screens[screenInfo.numScreens++] = screens_.back().get();
    }
    follow_screens();
    return true;
}

Device *Server::device_of(DeviceIntPtr dev) {
    for (auto &d : devices_)
        if (&d->dev == dev)
            return d.get();
    return nullptr;
}

void Server::rest(LocalDevicePtr local, unsigned long microseconds) {
    if (Device *device = device_of(local != nullptr ? local->dev : nullptr))
        device->resting_until = Clock::now() + std::chrono::microseconds(microseconds);
}

void Server::wake_up(LocalDevicePtr local, unsigned long microseconds) {
    if (Device *device = device_of(local != nullptr ? local->dev : nullptr))
        device->wake_at = Clock::now() + std::chrono::microseconds(microseconds);
}

void Server::set_screen(LocalDevicePtr local, int screen, int, int) {
    if (Device *device = device_of(local != nullptr ? local->dev : nullptr))
        device->screen = screen;
}

void Server::axis(DeviceIntPtr dev, int axis, int min, int max, int resolution, int, int) {
    Device *device = device_of(dev);
    if (device != nullptr && axis >= 0 && axis < 2)
        device->axes[axis] = {min, max, resolution};
}

PanelInfo Server::panel_info(const Device &device) const {
    PanelInfo info;
    info.name = device.local->name != nullptr ? device.local->name : "";
    // The port as the module opened it, links resolved.
    char port[PATH_MAX];
    const std::string fd_path = "/proc/self/fd/" + std::to_string(device.local->fd);
    const ssize_t n = readlink(fd_path.c_str(), port, sizeof port - 1);
    info.port.assign(port, n > 0 ? static_cast<std::size_t>(n) : 0);
    info.axes[0] = device.axes[0];
    info.axes[1] = device.axes[1];
    return info;
}

void Server::motion(DeviceIntPtr dev, int is_absolute, int first, int, std::span<const int> v) {
    Device *device = device_of(dev);
    if (device == nullptr || !is_absolute || first != 0 || v.size() < 2)
        return;
    // Measured: the raw position goes to tovancal and moves nothing.
    if (channel_ != nullptr && channel_->measuring(device->index) && !device->held) {
        channel_->motion(device->index, v[0], v[1]);
        return;
    }
    LocalDevicePtr local = device->local;
    int x = 0, y = 0;
    device->screen = -1;
    if (local->conversion_proc == nullptr ||
        !local->conversion_proc(local, 0, 2, v[0], v[1], 0, 0, 0, 0, &x, &y))
        return;
    // The screen may have changed its size since the module took it
    // (RandR: a resize, a rotation): the position is scaled to the size it
    // has now, as X.Org scales its own devices' axes.
    const int screen =
        device->screen >= 0 && device->screen < screenInfo.numScreens ? device->screen : 0;
    const ScreenRec *taken = screenInfo.screens[screen];
    const ScreenRec *now = shown_.screens[screen];
    if (taken != nullptr && now != nullptr && taken->width > 0 && taken->height > 0) {
        x = static_cast<int>(std::int64_t{x} * now->width / taken->width);
        y = static_cast<int>(std::int64_t{y} * now->height / taken->height);
    }
    if (settings_.events) {
        std::fprintf(settings_.events_out, "motion %d %d -> %d %d\n", v[0], v[1], x, y);
        std::fflush(settings_.events_out);
    }
    const Placement at = place(shown_, device->screen, x, y);
    output_->motion(device->index, at.screen, at.x, at.y);
}

void Server::button(DeviceIntPtr dev, int, int button, int is_down, int, int,
                    std::span<const int>) {
    Device *device = device_of(dev);
    if (device == nullptr)
        return;
    // A press that went to the display before the measuring began is
    // released there too.
    if (channel_ != nullptr && channel_->measuring(device->index) && !device->held) {
        channel_->button(device->index, button, is_down != 0);
        return;
    }
    device->held = is_down != 0;
    if (settings_.events) {
        std::fprintf(settings_.events_out, "button %d %s\n", button, is_down ? "press" : "release");
        std::fflush(settings_.events_out);
    }
    output_->button(device->index, button, is_down != 0);
}

Bool Server::wait_for_device(LocalDevicePtr local, int fd, unsigned long milliseconds,
                             ResumeProc resume) {
    Device *device = device_of(local != nullptr ? local->dev : nullptr);
    if (device == nullptr)
        return FALSE;
    device->resume = resume;
    device->resume_fd = fd;
    device->resume_at = Clock::now() + std::chrono::milliseconds(milliseconds);
    return TRUE;
}

void Server::switch_on(Device &device, bool first) {
    // A retry stays silent until it works: the failure was logged once.
    quiet_ = !first;
    const int result = device.local->device_control(&device.dev, DEVICE_ON);
    quiet_ = false;
    device.first_on = first;
    if (result != Pending)
        finish_on(device, result, first);
}

// The port became readable (or its wait failed), or the time passed.
void Server::resume_on(Device &device, bool readable) {
    const ResumeProc resume = std::exchange(device.resume, nullptr);
    quiet_ = !device.first_on;
    const int result = resume(device.local, readable ? TRUE : FALSE);
    quiet_ = false;
    if (result != Pending)
        finish_on(device, result, device.first_on);
}

void Server::finish_on(Device &device, int result, bool first) {
    quiet_ = !first;
    bool on = result == Success && device.local->fd >= 0 && enabled_.count(device.local->fd);
    std::string why = "cannot switch the panel on";
    // A panel whose output fails waits as one whose port fails; the others
    // go on.
    if (on && !output_->attach(device.index, panel_info(device), why)) {
        switch_off(device);
        on = false;
    }
    quiet_ = false;
    if (on) {
        if (device.down)
            std::fprintf(log_, "tovanposd: \"%s\": the panel is back\n", device.local->name);
        device.down = false;
        return;
    }
    if (!device.down)
        std::fprintf(log_, "tovanposd: \"%s\": %s; trying again every second\n", device.local->name,
                     why.c_str());
    std::fflush(log_);
    device.down = true;
    device.retry_at = Clock::now() + kRetryPeriod;
}

// Switches a device off; the module lets go of the button it holds.
void Server::switch_off(Device &device) {
    device.wake_at.reset();
    device.resume = nullptr;  // the switch-off ends its wait
    device.local->device_control(&device.dev, DEVICE_OFF);
    output_->end_report(device.index);
}

// The panel's port failed: off, and on again later.
void Server::hang_up(Device &device) {
    std::fprintf(log_, "tovanposd: \"%s\": the panel's port failed; trying again every second\n",
                 device.local->name);
    std::fflush(log_);
    switch_off(device);
    device.down = true;
    device.retry_at = Clock::now() + kRetryPeriod;
}

void Server::on_display_lost() {
    Server::get().display_lost();
    std::exit(1);
}

void Server::display_lost() {
    std::fprintf(log_, "tovanposd: %s\n", output_->forget().c_str());
    std::fflush(log_);
    if (!shutting_down_)
        shut_down();
}

void Server::shut_down() {
    shutting_down_ = true;
    channel_.reset();
    // The host owns the devices the module allocated for it.
    for (auto &d : devices_) {
        switch_off(*d);
        d->local->device_control(&d->dev, DEVICE_CLOSE);
        Xfree(d->local->private_data);
        Xfree(d->local);
    }
    devices_.clear();
    locals_.clear();
    output_->close();
}

// Each screen's size now (RandR), which positions are scaled to.
void Server::follow_screens() {
    const auto sizes = output_->screens();
    shown_.numScreens = 0;
    for (const auto &[width, height] : sizes) {
        if (shown_.numScreens == MAXSCREENS)
            break;
        ScreenRec &rec = shown_sizes_[shown_.numScreens];
        rec = ScreenRec{static_cast<short>(width), static_cast<short>(height)};
        shown_.screens[shown_.numScreens++] = &rec;
    }
}

std::string Server::name(int panel) const {
    const char *name = devices_[panel]->local->name;
    return name != nullptr ? name : "";
}

bool Server::calibration(int panel, int bounds[4], bool &swap, std::string &port) const {
    int swapped = 0;
    const char *path = nullptr;
    if (get_calibration_ == nullptr ||
        get_calibration_(devices_[panel]->local, bounds, &swapped, &path) != 0)
        return false;
    swap = swapped != 0;
    port = path != nullptr ? path : "";
    return true;
}

bool Server::set_calibration(int panel, const int bounds[4], bool swap) {
    if (set_calibration_ == nullptr || set_calibration_(devices_[panel]->local, bounds, swap) != 0)
        return false;
    std::fprintf(log_, "tovanposd: \"%s\": calibrated: %d %d %d %d%s\n", name(panel).c_str(),
                 bounds[0], bounds[1], bounds[2], bounds[3], swap ? ", axes swapped" : "");
    return true;
}

// The calibration channel, at --socket or in the session's runtime folder,
// for the user and the bridge's group. Without it tovanposd runs all the
// same; tovancal --screen cannot reach it.
void Server::open_channel() {
    const std::string path =
        settings_.socket.empty() ? channel::session_socket() : settings_.socket;
    if (path.empty()) {
        std::fprintf(log_,
                     "tovanposd: no calibration channel: XDG_RUNTIME_DIR is not set "
                     "and --socket names none\n");
        return;
    }
    auto channel = std::make_unique<CalibrationChannel>(static_cast<Panels &>(*this));
    std::string why;
    // Who may choose the next button may calibrate too.
    if (!channel->listen(path, bridge_gid_, why)) {
        std::fprintf(log_, "tovanposd: no calibration channel: %s\n", why.c_str());
        return;
    }
    channel_ = std::move(channel);
}

// The stop signals are taken by a thread of their own, for the loop may be
// held in a write to a display that takes nothing: the thread tells the loop
// through stop_requested_, gives the display a while to take what is queued,
// and from then on cuts the connection whenever the program is found
// waiting on it. The stop signals must be blocked in every thread. A kernel
// device takes every write at once: with --uinput the thread only tells.
bool Server::watch_stop_signals() {
    stop_requested_.reset(eventfd(0, EFD_CLOEXEC));
    if (!stop_requested_.valid()) {
        std::fprintf(stderr, "tovanposd: eventfd: %s\n", std::strerror(errno));
        return false;
    }
    std::thread([notice = stop_requested_.get(), cut = cut_display_] {
        const sigset_t stop = stop_signals();
        int sig = 0;
        sigwait(&stop, &sig);
        const std::uint64_t one = 1;
        retry_eintr([&] { return ::write(notice, &one, sizeof one); });
        if (cut == nullptr)
            return;
        std::this_thread::sleep_for(kDisplayGrace);
        for (;; std::this_thread::sleep_for(kStallCheck))
            cut();
    }).detach();
    return true;
}

int Server::loop() {
    std::vector<pollfd> fds;
    std::vector<Device *> owners;
    for (;;) {
        // What the last wake-up queued goes out before the loop waits
        // again, the events first, and the loop then sleeps at once: X.Org,
        // woken by the events, often runs on this process's processor and
        // starts only once it sleeps. Anything more here (a look whether
        // more reports wait, to send them together) would delay every touch.
        output_->flush();
        std::fflush(log_);
        fds.assign({{stop_requested_.get(), POLLIN, 0}, {output_->fd(), POLLIN, 0}});
        owners.assign({nullptr, nullptr});
        int timeout = -1;  // no timer while every panel is up and awake
        const auto now = Clock::now();
        auto wake_at = [&](Clock::time_point at) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now);
            const int ms = std::max<int>(0, static_cast<int>(wait.count()));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        for (auto &d : devices_) {
            if (d->resume != nullptr) {
                if (d->resume_fd >= 0) {
                    fds.push_back({d->resume_fd, POLLIN, 0});
                    owners.push_back(d.get());
                }
                wake_at(d->resume_at);
            } else if (d->down) {
                wake_at(d->retry_at);
            } else if (d->resting_until > now) {
                wake_at(d->resting_until);  // its click: not read meanwhile
            } else if (d->local->fd >= 0 && enabled_.count(d->local->fd)) {
                fds.push_back({d->local->fd, POLLIN, 0});
                owners.push_back(d.get());
                if (d->wake_at)
                    wake_at(*d->wake_at);
            }
        }
        const std::size_t channel_at = fds.size();
        if (channel_ != nullptr)
            channel_->watch(fds);
        const int ready = retry_eintr([&] { return ::poll(fds.data(), fds.size(), timeout); });
        if (ready < 0) {
            std::fprintf(stderr, "tovanposd: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents != 0)
            return 0;
        if (fds[1].revents & (POLLHUP | POLLERR)) {
            display_lost();
            return 1;
        }
        // What the display sends is read when it is there: of it, only a
        // screen's change of size (RandR) matters, and is followed at once.
        if ((fds[1].revents & POLLIN) && output_->drain()) {
            follow_screens();
            for (int i = 0; i < shown_.numScreens; ++i)
                std::fprintf(log_, "tovanposd: screen %d is %dx%d now\n", i,
                             shown_.screens[i]->width, shown_.screens[i]->height);
        }
        for (std::size_t i = 2; i < channel_at; ++i) {
            Device &d = *owners[i];
            if (d.resume != nullptr) {
                if (fds[i].revents != 0)
                    resume_on(d, true);
                continue;
            }
            const bool due = d.wake_at && *d.wake_at <= Clock::now();
            if (due)
                d.wake_at.reset();
            if ((fds[i].revents & POLLIN) || due) {
                d.local->read_input(d.local);
                output_->end_report(d.index);
            }
            // A port that failed leaves the loop, by its own driver's word
            // (no longer enabled) or by poll's.
            const bool failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
                                !enabled_.count(d.local->fd);
            if (failed && !d.down)
                hang_up(d);
        }
        if (channel_ != nullptr)
            channel_->serve(fds.data() + channel_at);
        const auto after = Clock::now();
        for (auto &d : devices_) {
            if (d->resume != nullptr && d->resume_at <= after)
                resume_on(*d, false);
            else if (d->resume == nullptr && d->down && d->retry_at <= after)
                switch_on(*d, false);
        }
    }
}

int Server::run(const Settings &settings) {
    settings_ = settings;
    log_ = settings.log.empty() ? fdopen(dup(STDERR_FILENO), "w")
                                : std::fopen(settings.log.c_str(), "a");
    if (log_ == nullptr) {
        std::fprintf(stderr, "tovanposd: cannot open the log %s: %s\n",
                     settings.log.empty() ? "(standard error)" : settings.log.c_str(),
                     std::strerror(errno));
        return 1;
    }
    xf86Verbose = settings.verbose ? 1 : 0;
    // A display whose connection broke fails the write (EPIPE) rather than
    // ending the process: the devices are closed first.
    signal(SIGPIPE, SIG_IGN);

    if (!load_module(settings.module) ||
        (!settings.bridge_group.empty() && !set_bridge_group(settings.bridge_group)) ||
        !read_config(settings.config))
        return 1;
    if (devices_.empty()) {
        std::fprintf(stderr,
                     "tovanposd: %s configures no device of the module: it needs a "
                     "SubSection \"tovanpos\" in a Section \"Xinput\"\n",
                     settings.config.c_str());
        return 1;
    }
    if (!open_output())
        return 1;
    // Until now a stop signal ends the program at once: nothing is open
    // that needs closing. From here on it closes the devices.
    const sigset_t stop = stop_signals();
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (!watch_stop_signals())
        return 1;
    for (auto &d : devices_) {
        if (d->local->device_control(&d->dev, DEVICE_INIT) != Success) {
            std::fprintf(stderr, "tovanposd: \"%s\": the device cannot be initialised\n",
                         d->local->name);
            return 1;
        }
    }
    for (auto &d : devices_)
        switch_on(*d, true);
    open_channel();
    const int status = loop();
    if (!shutting_down_)
        shut_down();
    std::fflush(log_);
    return status;
}

}  // namespace tovan::daemon

tovan::Host &tovan::host() {
    return daemon::Server::get();
}
