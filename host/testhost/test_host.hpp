// A host for tests: implements every host function of xf86host.h, records
// each call in order, and can make allocations and class set-ups fail.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host.hpp"
#include "tokenizer.hpp"
#include "xf86host.h"

namespace tovan {

enum class CallKind {
    Log,            // ErrorF: the formatted text
    Error,          // Error: the text
    ConfigError,    // xf86ConfigError: the message
    Fatal,          // FatalError: the formatted text
    Motion,         // xf86PostMotionEvent
    Button,         // xf86PostButtonEvent
    Enable,         // AddEnabledDevice: the descriptor
    Disable,        // RemoveEnabledDevice: the descriptor
    ButtonClass,    // InitButtonClassDeviceStruct
    ValuatorClass,  // InitValuatorClassDeviceStruct
    Axis,           // InitValuatorAxisStruct
    FocusClass,     // InitFocusClassDeviceStruct
    MotionHistory,  // xf86MotionHistoryAllocate
    TypeAndName,    // AssignTypeAndName
    AlwaysCore,     // xf86AlwaysCore
    Assoc,          // xf86AddDeviceAssoc
    SetScreen,      // xf86XInputSetScreen: screen, x, y
    Rest,           // xf86InputRest: microseconds
    WakeUp,         // xf86InputWakeUp: microseconds
};

struct Call {
    CallKind kind;
    std::string text;       // log text, message, or a name
    std::vector<int> args;  // numbers in argument order
    bool operator==(const Call &) const = default;
};

// Readable form of a call, for failure messages and comparisons.
std::string to_string(const Call &call);

// Event calls as tests write them.
std::string motion(int x, int y);  // absolute motion, valuators 0..1
std::string press(int button);     // relative, no valuators
std::string release(int button);
std::string abs_press(int button, int x, int y);  // absolute, valuators 0..1
std::string abs_release(int button, int x, int y);
std::string config_error(const std::string &message, int line);
std::string fatal(const std::string &text);
std::string error(const std::string &text);  // Error()
std::string enabled(int fd);                 // AddEnabledDevice
std::string disabled(int fd);                // RemoveEnabledDevice

class TestHost final : public Host {
public:
    // The one host of the process; reset() by each test fixture.
    static TestHost &get();

    // Clears every record, the screens (one 1024x768 screen), the
    // configuration text, xf86Verbose and the failure settings.
    void reset();

    // ---- recorded calls ----
    std::vector<Call> &calls() { return calls_; }
    // Takes out and returns the calls of one kind, as text.
    std::vector<std::string> take(CallKind kind);
    // Takes out the event calls, as text (see motion(), press()).
    std::vector<std::string> take_events();
    // Takes out the ErrorF and Error calls, joined as one text.
    std::string take_log();
    // Drops every recorded call of a kind.
    void drop(CallKind kind);
    // Adds a test failure listing every call left, then clears them.
    void expect_no_more_calls();

    // ---- configuration ----
    void set_config(const std::string &text);
    LexRec &value() { return val_; }
    int config_line() const { return tokenizer_.line(); }

    // ---- screens ----
    void set_screens(const std::vector<std::pair<short, short>> &sizes);

    // ---- failures ----
    // Makes the n-th Xalloc from now fail (1 = the next one).
    void fail_alloc(int nth) { failing_allocs_.insert(alloc_count_ + nth); }
    void fail_class(CallKind kind) { failing_classes_.insert(kind); }
    // Makes xf86ConfigError and FatalError not return, as a server's do:
    // after recording the call they throw HostUnwind.
    void unwind_on_error(bool on) { unwind_ = on; }
    bool unwinds() const { return unwind_; }
    int alloc_count() const { return alloc_count_; }
    int free_count() const { return free_count_; }

    // ---- descriptors ----
    const std::multiset<int> &enabled() const { return enabled_; }
    // Calls read_input of `local` while its descriptor is enabled and
    // becomes readable within `idle_ms`; answers the number of calls.
    int pump(LocalDevicePtr local, int idle_ms = 0);

    // ---- the waits of a switch-on (xf86WaitForDevice) ----
    struct Wait {
        int fd;  // -1: only the time
        unsigned long ms;
        bool operator==(const Wait &) const = default;
    };
    // The waits asked for since the last reset.
    const std::vector<Wait> &waits() const { return waits_; }
    // Keeps the time of a switch-on's waits, as X.Org does (the control
    // callback answers Pending), instead of letting the driver wait in place.
    void keep_time(bool on) { keeps_time_ = on; }
    // Whether a switch-on waits for this host, and the call that resumes it.
    bool waiting() const { return resume_ != nullptr; }
    ResumeProc resume() const { return resume_; }
    // Carries out the waits of the switch-on that waits, resuming it after
    // each, until it ends; answers its result.
    int finish_waits();
    // Forgets the switch-on that waits, as a host does at off and close.
    void drop_wait() { resume_ = nullptr; }

    // ---- device associations ----
    const std::vector<DeviceAssocPtr> &associations() const { return assocs_; }

    // ---- the host functions' calls ----
    void *alloc(unsigned long size) override;
    void free(void *ptr) override;
    void log(const std::string &text) override;
    void error(const char *text, int errnum) override;
    int next_token(const SymTabRec *table) override;
    void config_error(const char *msg) override;
    void fatal(const std::string &text) override;
    void add_assoc(DeviceAssocPtr assoc) override;
    Bool button_class(DeviceIntPtr dev, int num_buttons, CARD8 *map) override;
    Bool valuator_class(DeviceIntPtr dev, int num_axes, MotionEventsProc motion,
                        int num_motion_events, int mode) override;
    void axis(DeviceIntPtr dev, int axis, int min_value, int max_value, int resolution, int min_res,
              int max_res) override;
    Bool focus_class(DeviceIntPtr dev) override;
    void motion_history(LocalDevicePtr local) override;
    void type_and_name(DeviceIntPtr dev, Atom type, const char *name) override;
    void always_core(LocalDevicePtr local, Bool always) override;
    Bool wait_for_device(LocalDevicePtr local, int fd, unsigned long milliseconds,
                         ResumeProc resume) override;
    void enable(int fd) override;
    void disable(int fd) override;
    void rest(LocalDevicePtr local, unsigned long microseconds) override;
    void wake_up(LocalDevicePtr local, unsigned long microseconds) override;
    void set_screen(LocalDevicePtr local, int screen_number, int x, int y) override;
    void motion(DeviceIntPtr dev, int is_absolute, int first_valuator, int num_valuators,
                std::span<const int> valuators) override;
    void button(DeviceIntPtr dev, int is_absolute, int button, int is_down, int first_valuator,
                int num_valuators, std::span<const int> valuators) override;

private:
    TestHost() = default;
    void record(Call call) { calls_.push_back(std::move(call)); }
    bool class_fails(CallKind kind) const { return failing_classes_.count(kind) != 0; }

    std::vector<Call> calls_;
    Tokenizer tokenizer_{""};
    LexRec val_{};
    std::set<int> failing_allocs_;
    std::set<CallKind> failing_classes_;
    int alloc_count_ = 0;
    int free_count_ = 0;
    std::set<void *> live_;
    std::multiset<int> enabled_;
    std::vector<DeviceAssocPtr> assocs_;
    std::vector<std::unique_ptr<ScreenRec>> screens_;
    bool unwind_ = false;
    std::vector<Wait> waits_;
    bool keeps_time_ = false;
    ResumeProc resume_ = nullptr;  // of the switch-on that waits
    LocalDevicePtr waiting_ = nullptr;
};

// Thrown by the configuration error calls of a host that does not return
// from them (see unwind_on_error).
struct HostUnwind {};

// A device as the host holds it: the server device and its local device.
struct HostDevice {
    DeviceIntRec dev{};
    LocalDevicePtr local = nullptr;
};

// Wraps a local device made by an allocation function into a server device.
HostDevice attach(LocalDevicePtr local);

}  // namespace tovan
