/*
 * Records every host call a driver under test makes as a Call (kind, text, integer arguments) in
 * one process-wide TestHost, so tests can take the calls out by kind and compare them as strings
 * built by the same to_string that helpers like motion() and press() use. A test fixture calls
 * reset() before each test. The host then hands out tracked allocations, feeds configuration
 * tokens from a Tokenizer, and fails chosen allocations or class set-ups on request. pump() drives
 * a device's read_input while its descriptor is enabled and readable, and finish_waits() plays out
 * stored switch-on waits by polling and calling the saved resume procedure.
 */
#include "test_host.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>

#include "sysio.hpp"

namespace tovan {

namespace {

// Maps each kind to the name of the server function it records, so failure messages read like the
// driver's calls; "?" is reached only for a value outside the enumeration.
const char *kind_name(CallKind kind) {
    switch (kind) {
        case CallKind::Log: return "ErrorF";
        case CallKind::Error: return "Error";
        case CallKind::ConfigError: return "xf86ConfigError";
        case CallKind::Fatal: return "FatalError";
        case CallKind::Motion: return "motion";
        case CallKind::Button: return "button";
        case CallKind::Enable: return "AddEnabledDevice";
        case CallKind::Disable: return "RemoveEnabledDevice";
        case CallKind::ButtonClass: return "InitButtonClassDeviceStruct";
        case CallKind::ValuatorClass: return "InitValuatorClassDeviceStruct";
        case CallKind::Axis: return "InitValuatorAxisStruct";
        case CallKind::FocusClass: return "InitFocusClassDeviceStruct";
        case CallKind::MotionHistory: return "xf86MotionHistoryAllocate";
        case CallKind::TypeAndName: return "AssignTypeAndName";
        case CallKind::AlwaysCore: return "xf86AlwaysCore";
        case CallKind::Assoc: return "xf86AddDeviceAssoc";
        case CallKind::SetScreen: return "xf86XInputSetScreen";
        case CallKind::Rest: return "xf86InputRest";
        case CallKind::WakeUp: return "xf86InputWakeUp";
    }
    return "?";
}

}  // namespace

// Formats a call as name(text, numbers). The text is quoted and written when it is non-empty, or
// when there are no numbers at all. For example, {Motion, "", {1, 0, 2, 5, 7}} gives motion(1, 0,
// 2, 5, 7), and {Fatal, "x", {}} gives FatalError("x").
std::string to_string(const Call &call) {
    std::ostringstream out;
    out << kind_name(call.kind) << '(';
    const char *sep = "";
    // sep becomes ", " once anything is written, so only the first item goes without a leading
    // comma.
    if (!call.text.empty() || call.args.empty()) {
        out << '"' << call.text << '"';
        sep = ", ";
    }
    for (int a : call.args) {
        out << sep << a;
        sep = ", ";
    }
    out << ')';
    return out.str();
}

// Motion: absolute flag, first valuator, count, valuators.
// Button: absolute flag, button, down flag, first valuator, count, valuators.
std::string motion(int x, int y) {
    // motion(3, 4) gives "motion(1, 0, 2, 3, 4)", the same string TestHost::motion records for an
    // absolute motion of valuators 0 and 1.
    return to_string({CallKind::Motion, "", {1, 0, 2, x, y}});
}
std::string press(int b) {
    // A relative press: absolute flag 0, down flag 1, first valuator 0 and zero valuators.
    return to_string({CallKind::Button, "", {0, b, 1, 0, 0}});
}
std::string release(int b) {
    return to_string({CallKind::Button, "", {0, b, 0, 0, 0}});
}
std::string abs_press(int b, int x, int y) {
    // abs_press(1, 10, 20) gives "button(1, 1, 1, 0, 2, 10, 20)".
    return to_string({CallKind::Button, "", {1, b, 1, 0, 2, x, y}});
}
std::string abs_release(int b, int x, int y) {
    return to_string({CallKind::Button, "", {1, b, 0, 0, 2, x, y}});
}

std::string config_error(const std::string &message, int line) {
    // The line must match config_line() at the time of the error, which is the line of the last
    // token read.
    return to_string({CallKind::ConfigError, message, {line}});
}
std::string fatal(const std::string &text) {
    return to_string({CallKind::Fatal, text, {}});
}
std::string error(const std::string &text) {
    return to_string({CallKind::Error, text, {}});
}
std::string enabled(int fd) {
    return to_string({CallKind::Enable, "", {fd}});
}
std::string disabled(int fd) {
    return to_string({CallKind::Disable, "", {fd}});
}

TestHost &TestHost::get() {
    // The function-local static is built on first use. The constructor is private, so this is the
    // only instance.
    static TestHost host;
    return host;
}

// Blocks still live from the previous test are released here, so memory a test leaks is not
// carried into the next one.
void TestHost::reset() {
    calls_.clear();
    // With an empty text, next_token answers EOF_TOKEN until set_config gives a text.
    tokenizer_ = Tokenizer("");
    val_ = LexRec{};
    failing_allocs_.clear();
    failing_classes_.clear();
    unwind_ = false;
    alloc_count_ = 0;
    free_count_ = 0;
    for (void *p : live_)
        std::free(p);
    live_.clear();
    enabled_.clear();
    assocs_.clear();
    waits_.clear();
    keeps_time_ = false;
    resume_ = nullptr;
    waiting_ = nullptr;
    xf86Verbose = 0;
    // This also rebuilds the global screenInfo to hold one 1024x768 screen.
    set_screens({{1024, 768}});
}

std::vector<std::string> TestHost::take(CallKind kind) {
    std::vector<std::string> out;
    // erase_if visits calls in recorded order and keeps the order of those left, so out lists the
    // calls in the order the driver made them.
    std::erase_if(calls_, [&](const Call &c) {
        if (c.kind != kind)
            return false;
        out.push_back(to_string(c));
        return true;
    });
    return out;
}

std::vector<std::string> TestHost::take_events() {
    std::vector<std::string> out;
    std::erase_if(calls_, [&](const Call &c) {
        if (c.kind != CallKind::Motion && c.kind != CallKind::Button)
            return false;
        out.push_back(to_string(c));
        return true;
    });
    return out;
}

// Texts are joined without separators, with ErrorF and Error entries interleaved in call order.
std::string TestHost::take_log() {
    std::string out;
    std::erase_if(calls_, [&](const Call &c) {
        if (c.kind != CallKind::Log && c.kind != CallKind::Error)
            return false;
        out += c.text;
        return true;
    });
    return out;
}

void TestHost::drop(CallKind kind) {
    std::erase_if(calls_, [&](const Call &c) { return c.kind == kind; });
}

// Reports every leftover as one non-fatal gtest failure, then clears them so the next check starts
// empty.
void TestHost::expect_no_more_calls() {
    if (calls_.empty())
        return;
    std::ostringstream out;
    out << calls_.size() << " unexpected call(s) left:\n";
    for (const Call &c : calls_)
        out << "  " << to_string(c) << '\n';
    ADD_FAILURE() << out.str();
    calls_.clear();
}

void TestHost::set_config(const std::string &text) {
    tokenizer_ = Tokenizer(text);
}

// screens_ owns the ScreenRec objects, while screenInfo holds only raw pointers into them. Both
// are cleared before refilling so they stay in step, and numScreens counts up from 0 as each
// screen is added.
void TestHost::set_screens(const std::vector<std::pair<short, short>> &sizes) {
    screens_.clear();
    screenInfo = ScreenInfo{};
    for (const auto &[w, h] : sizes) {
        screens_.push_back(std::make_unique<ScreenRec>(ScreenRec{w, h}));
        screenInfo.screens[screenInfo.numScreens++] = screens_.back().get();
    }
}

// Stops as soon as the driver closes the descriptor (fd below 0) or disables it, even from inside
// read_input. The cap of 100000 calls turns a device that stays readable forever into a test
// failure instead of a hang. With idle_ms 0 the poll does not block, so only input already waiting
// is read.
int TestHost::pump(LocalDevicePtr local, int idle_ms) {
    constexpr int kMaxPumpCalls = 100000;
    int calls = 0;
    while (local->fd >= 0 && enabled_.count(local->fd) != 0) {
        pollfd p{local->fd, POLLIN, 0};
        const int r = ::poll(&p, 1, idle_ms);
        // An interrupted poll is retried with the full idle_ms again.
        if (r < 0 && errno == EINTR)
            continue;
        // As select finds it: a hung-up or failed descriptor is readable.
        if (r <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            break;
        local->read_input(local);
        if (++calls == kMaxPumpCalls) {
            ADD_FAILURE() << "read_input called " << calls << " times: the device never goes quiet";
            break;
        }
    }
    return calls;
}

// The server device reaches the local one through devicePrivate. HostDevice holds the DeviceIntRec
// by value, so each copy of it has its own address.
HostDevice attach(LocalDevicePtr local) {
    HostDevice d;
    d.local = local;
    d.dev.pub.devicePrivate = local;
    return d;
}

// ---- the host functions' calls ----

void *TestHost::alloc(unsigned long size) {
    // The count rises even for allocations made to fail. fail_alloc(n) counts from the current
    // value: with a count of 5, fail_alloc(1) marks allocation 6.
    ++alloc_count_;
    if (failing_allocs_.count(alloc_count_) != 0)
        return nullptr;
    // Only real blocks are tracked; a null from Host::alloc is not added.
    void *p = Host::alloc(size);
    if (p != nullptr)
        live_.insert(p);
    return p;
}

void TestHost::free(void *ptr) {
    ++free_count_;
    // A pointer reaches Host::free only if this host gave it out and it has not been freed yet. A
    // second free of the same pointer, or a foreign pointer, becomes a test failure instead. A
    // null pointer is counted but does nothing.
    if (ptr != nullptr && live_.erase(ptr) == 1)
        Host::free(ptr);
    else if (ptr != nullptr)
        ADD_FAILURE() << "Xfree of memory that Xalloc did not give";
}

void TestHost::log(const std::string &text) {
    record({CallKind::Log, text, {}});
}

// Only the text is recorded; the error number is dropped.
void TestHost::error(const char *text, int) {
    record({CallKind::Error, text, {}});
}

int TestHost::next_token(const SymTabRec *table) {
    // val_ is also returned by value(), so the number or string of the token just read is found
    // there. Its str stays valid only until the next token.
    return tokenizer_.next(table, val_);
}

void TestHost::config_error(const char *msg) {
    // The call is recorded before the throw, so it stays on record even when HostUnwind unwinds
    // out of the driver's parser.
    record({CallKind::ConfigError, msg, {config_line()}});
    if (unwind_)
        throw HostUnwind{};
}

void TestHost::fatal(const std::string &text) {
    record({CallKind::Fatal, text, {}});
    if (unwind_)
        throw HostUnwind{};
}

void TestHost::add_assoc(DeviceAssocPtr assoc) {
    // The record holds the section name. The pointer itself is kept in assocs_ for associations().
    record({CallKind::Assoc, assoc->config_section_name, {}});
    assocs_.push_back(assoc);
}

Bool TestHost::button_class(DeviceIntPtr, int num_buttons, CARD8 *map) {
    std::vector<int> args{num_buttons};
    // The map is read from index 0 through num_buttons inclusive, that is num_buttons + 1 entries,
    // after the count. A null map records only the count. The call is recorded even when it is
    // made to fail.
    for (int i = 0; i <= num_buttons && map != nullptr; ++i)
        args.push_back(map[i]);
    record({CallKind::ButtonClass, "", args});
    return !class_fails(CallKind::ButtonClass);
}

Bool TestHost::valuator_class(DeviceIntPtr, int num_axes, MotionEventsProc motion,
                              int num_motion_events, int mode) {
    // The text "motion" marks that xf86GetMotionEvents was passed as the motion procedure; any
    // other procedure records an empty text.
    record({CallKind::ValuatorClass,
            motion == xf86GetMotionEvents ? "motion" : "",
            {num_axes, num_motion_events, mode}});
    return !class_fails(CallKind::ValuatorClass);
}

void TestHost::axis(DeviceIntPtr, int axis, int min_value, int max_value, int resolution,
                    int min_res, int max_res) {
    record({CallKind::Axis, "", {axis, min_value, max_value, resolution, min_res, max_res}});
}

Bool TestHost::focus_class(DeviceIntPtr) {
    record({CallKind::FocusClass, "", {}});
    return !class_fails(CallKind::FocusClass);
}

void TestHost::motion_history(LocalDevicePtr) {
    record({CallKind::MotionHistory, "", {}});
}

void TestHost::type_and_name(DeviceIntPtr, Atom type, const char *name) {
    // A null name is recorded as empty, and the atom is narrowed to int for the argument list.
    record({CallKind::TypeAndName, name != nullptr ? name : "", {static_cast<int>(type)}});
}

void TestHost::always_core(LocalDevicePtr, Bool always) {
    record({CallKind::AlwaysCore, "", {always}});
}

Bool TestHost::wait_for_device(LocalDevicePtr local, int fd, unsigned long milliseconds,
                               ResumeProc resume) {
    // Every wait is logged. Without keep_time the answer is FALSE and nothing is stored. With it,
    // the resume procedure and device are kept for finish_waits, and a later wait replaces them.
    waits_.push_back({fd, milliseconds});
    if (!keeps_time_)
        return FALSE;
    resume_ = resume;
    waiting_ = local;
    return TRUE;
}

int TestHost::finish_waits() {
    int result = Pending;
    // Each round takes the resume procedure out, so that a resume asking to wait again sets it
    // anew. It then polls the last recorded wait's descriptor until the deadline and passes on
    // whether it became readable. The loop ends when resume answers anything other than Pending,
    // or asks for no further wait. For fd -1, poll ignores the entry and only sleeps, so ready is
    // 0.
    while (result == Pending && resume_ != nullptr) {
        const ResumeProc resume = std::exchange(resume_, nullptr);
        const Wait wait = waits_.back();
        // The deadline is fixed once, so a retry after EINTR polls only for the time left. ceil
        // rounds up, so 0.4 ms left still waits 1 ms, and max turns a passed deadline into 0.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.ms);
        const int ready = retry_eintr([&] {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{wait.fd, POLLIN, 0};
            return ::poll(&p, 1, std::max(0, static_cast<int>(left.count())));
        });
        result = resume(waiting_, ready > 0);
    }
    return result;
}

void TestHost::enable(int fd) {
    record({CallKind::Enable, "", {fd}});
    // enabled_ is a multiset: a descriptor enabled twice needs two disables before pump stops on
    // it.
    enabled_.insert(fd);
}

void TestHost::disable(int fd) {
    record({CallKind::Disable, "", {fd}});
    auto it = enabled_.find(fd);
    // Erasing by iterator removes one occurrence only, where erase(fd) would remove them all.
    if (it != enabled_.end())
        enabled_.erase(it);
}

void TestHost::rest(LocalDevicePtr, unsigned long microseconds) {
    // The microseconds are narrowed to int for the record.
    record({CallKind::Rest, "", {static_cast<int>(microseconds)}});
}

// The test calls read_input itself when the time it plays comes.
void TestHost::wake_up(LocalDevicePtr, unsigned long microseconds) {
    // The call is only recorded; no timer is started.
    record({CallKind::WakeUp, "", {static_cast<int>(microseconds)}});
}

void TestHost::set_screen(LocalDevicePtr, int screen_number, int x, int y) {
    record({CallKind::SetScreen, "", {screen_number, x, y}});
}

// Motion: absolute flag, first valuator, count, valuators.
void TestHost::motion(DeviceIntPtr, int is_absolute, int first_valuator, int num_valuators,
                      std::span<const int> valuators) {
    // The layout matches the free motion() helper, so recorded and expected strings compare equal.
    std::vector<int> args{is_absolute, first_valuator, num_valuators};
    args.insert(args.end(), valuators.begin(), valuators.end());
    record({CallKind::Motion, "", args});
}

// Button: absolute flag, button, down flag, first valuator, count, valuators.
void TestHost::button(DeviceIntPtr, int is_absolute, int button, int is_down, int first_valuator,
                      int num_valuators, std::span<const int> valuators) {
    std::vector<int> args{is_absolute, button, is_down, first_valuator, num_valuators};
    args.insert(args.end(), valuators.begin(), valuators.end());
    record({CallKind::Button, "", args});
}

Host &host() {
    // Every host function in the test build goes to this single instance.
    return TestHost::get();
}

}  // namespace tovan
