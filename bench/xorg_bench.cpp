// Latency, throughput and idle cost of the panel's way into one X.Org server
// (dummy video driver), measured against a floor and a peer in the same run:
//   tovanposd      our daemon, moving the pointer through XTEST
//   binding        tovanpos_drv.so, our driver inside X.Org
//   xtest floor    a client's own XTestFakeMotionEvent and flush
//   elo peer       X.Org's Elo serial touchscreen driver (Debian's package),
//                  fed by a simulated Elo panel written from the public
//                  10-byte packet format
// A report is written to the panel's pseudo-terminal and an XInput 2 raw
// motion listener waits for the device's event. Sources take turns report by
// report. Prints one line per result: name, ours, floor or peer, ratio.
// Run as root inside tests/private_ns.sh (bench/run does):
//   xorg_bench [REPORTS [latency]]   `latency` stops after the latency part

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "panel_sim.hpp"
#include "sysio.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A simulated Elo panel: answers each 10-byte query packet of the driver
// with a packet of the same command in upper case and an acknowledgement,
// and sends touch packets: 'U', 'T', status, x low, x high, y low, y high,
// z low, z high, checksum (0xAA plus the sum of the nine bytes before it).
class EloPanel {
public:
    EloPanel() {
        int slave = -1;
        char name[128];
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        keep_.reset(slave);
        path_ = name;
        thread_ = std::thread([this] { serve(); });
    }
    ~EloPanel() {
        stop_ = true;
        thread_.join();
        close(master_);
    }
    const std::string &path() const { return path_; }
    int answered() const { return answered_; }
    void touch(int status, int x, int y) {
        std::uint8_t p[10] = {'U',
                              'T',
                              static_cast<std::uint8_t>(status),
                              static_cast<std::uint8_t>(x & 0xFF),
                              static_cast<std::uint8_t>(x >> 8),
                              static_cast<std::uint8_t>(y & 0xFF),
                              static_cast<std::uint8_t>(y >> 8),
                              0,
                              0,
                              0};
        write_packet(p);
    }

private:
    void write_packet(std::uint8_t *p) {
        unsigned sum = 0xAA;
        for (int i = 0; i < 9; ++i)
            sum += p[i];
        p[9] = static_cast<std::uint8_t>(sum);
        std::lock_guard lock(write_mutex_);
        for (std::size_t done = 0; done < 10;) {
            const ssize_t n =
                tovan::retry_eintr([&] { return ::write(master_, p + done, 10 - done); });
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    void serve() {
        std::vector<std::uint8_t> in;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            std::uint8_t buf[64];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                continue;
            in.insert(in.end(), buf, buf + n);
            while (in.size() >= 10) {
                const auto u = std::find(in.begin(), in.end(), 'U');
                in.erase(in.begin(), u);
                if (in.size() < 10)
                    break;
                std::uint8_t reply[10] = {'U', static_cast<std::uint8_t>(in[1] & ~0x20)};
                std::uint8_t ack[10] = {'U', 'A', '0', '0', '0'};
                write_packet(reply);
                write_packet(ack);
                in.erase(in.begin(), in.begin() + 10);
                ++answered_;
            }
        }
    }

    int master_ = -1;
    tovan::UniqueFd keep_;
    std::string path_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> answered_ = 0;
    std::mutex write_mutex_;
    std::thread thread_;
};

// XInput 2 raw motion events of every device, with their arrival time.
class RawListener {
public:
    explicit RawListener(const std::string &display) {
        d_ = XOpenDisplay(display.c_str());
        if (d_ == nullptr)
            throw std::runtime_error("cannot open " + display);
        int event = 0, error = 0;
        if (!XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error))
            throw std::runtime_error("no XInput");
        int major = 2, minor = 2;
        XIQueryVersion(d_, &major, &minor);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllDevices, sizeof bits, bits};
        XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
        XSync(d_, False);
    }
    ~RawListener() { XCloseDisplay(d_); }

    int device(const std::string &name) {
        int count = 0;
        XIDeviceInfo *info = XIQueryDevice(d_, XIAllDevices, &count);
        int id = -1;
        for (int i = 0; i < count; ++i)
            if (name == info[i].name)
                id = info[i].deviceid;
        XIFreeDeviceInfo(info);
        return id;
    }

    struct Raw {
        int device;
        double x, y;
        Clock::time_point at;
    };
    // The next raw motion of `device` (any device when -1), waiting up to
    // `limit`; false when none came.
    bool next(int device, Raw &out, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                const auto at = Clock::now();
                if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_ ||
                    !XGetEventData(d_, &ev.xcookie))
                    continue;
                const auto *raw = static_cast<XIRawEvent *>(ev.xcookie.data);
                Raw r{raw->deviceid, 0, 0, at};
                const double *v = raw->raw_values;
                if (XIMaskIsSet(raw->valuators.mask, 0))
                    r.x = *v++;
                if (XIMaskIsSet(raw->valuators.mask, 1))
                    r.y = *v++;
                XFreeEventData(d_, &ev.xcookie);
                if (device < 0 || r.device == device) {
                    out = r;
                    return true;
                }
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    void drain() {
        Raw r;
        while (next(-1, r, 20ms)) {
        }
    }

private:
    Display *d_ = nullptr;
    int opcode_ = 0;
};

double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

struct Stats {
    double median, p90, p99, max;
};
Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.5), at(0.9), at(0.99), us.back()};
}

void row(const std::string &name, double ours, const std::string &other_name, double other,
         const char *unit) {
    std::printf("%-34s %12.1f %-4s %-14s %12.1f %-4s %6.2f %5.2f\n", name.c_str(), ours, unit,
                other_name.c_str(), other, unit, other != 0 ? ours / other : 0.0, load_average());
}

// A raw panel coordinate whose type-1 conversion lands on screen pixel `s`
// of a screen `size` wide (the driver maps 0..4095 onto 0..size).
int raw_for(int s, int size) {
    for (int raw = s * 4095 / size; raw <= 4095; ++raw)
        if (raw * size / 4095 == s)
            return raw;
    return 4095;
}

}  // namespace

int main(int argc, char **argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 1000;
    TempDir dir;
    tovan::sim::Options options;
    options.baud = 0;
    options.link = dir / "panel";
    tovan::sim::Panel binding_panel(options);
    options.link = dir / "panel2";
    tovan::sim::Panel daemon_panel(options);
    EloPanel elo;

    e2e::XorgServer xorg(
        dir.path(),
        "Section \"InputDevice\"\n Identifier \"panel\"\n Driver \"tovanpos\"\n Option \"Device\" "
        "\"" +
            dir / "panel" +
            "\"\n Option \"Beep\" \"off\"\nEndSection\n"
            "Section \"InputDevice\"\n Identifier \"elo\"\n Driver \"elographics\"\n"
            " Option \"Device\" \"" +
            elo.path() +
            "\"\n Option \"MinX\" \"0\"\n Option \"MaxX\" \"4095\"\n"
            " Option \"MinY\" \"0\"\n Option \"MaxY\" \"4095\"\nEndSection\n",
        "    InputDevice \"elo\" \"SendCoreEvents\"\n");
    e2e::write_file(dir / "XF86Config", "Section \"Xinput\"\n SubSection \"tovanpos\"\n  Port \"" +
                                            dir / "panel2" +
                                            "\"\n  Beep 0\n EndSubSection\nEndSection\n");
    e2e::Child daemon(
        {e2e::bin("tovanposd"), "--module", e2e::module_path(), "--config", dir / "XF86Config",
         "--display", xorg.display(), "--log", dir / "daemon.log"},
        dir / "daemon.out", dir / "daemon.err");
    if (!binding_panel.wait_commands(2, 5s) || !daemon_panel.wait_commands(2, 5s) ||
        !e2e::eventually([&] { return elo.answered() >= 4; })) {
        std::fprintf(stderr, "xorg_bench: the panels were not all switched on\n%s\n",
                     xorg.log().c_str());
        return 1;
    }
    RawListener raw(xorg.display());
    Display *floor = XOpenDisplay(xorg.display().c_str());
    const int binding_id = raw.device("panel"), elo_id = raw.device("elo"),
              xtest_id = raw.device("Virtual core XTEST pointer");

    // ---- latency, report by report, the sources taking turns ----
    struct Source {
        const char *name;
        int device;
        std::function<void(int x, int y)> write;
        std::vector<double> us;
        int lost = 0;
    };
    std::vector<Source> sources = {
        {"tovanposd",
         xtest_id,
         [&](int x, int y) {
             daemon_panel.touch(tovan::sim::Touch::Move, raw_for(x, 1024), raw_for(y, 768));
         },
         {}},
        {"binding",
         binding_id,
         [&](int x, int y) {
             binding_panel.touch(tovan::sim::Touch::Move, raw_for(x, 1024), raw_for(y, 768));
         },
         {}},
        {"xtest floor",
         xtest_id,
         [&](int x, int y) {
             XTestFakeMotionEvent(floor, -1, x, y, CurrentTime);
             XFlush(floor);
         },
         {}},
        {"elo peer", elo_id, [&](int x, int y) { elo.touch(2, x * 4, y * 16 / 3); }, {}},
    };
    raw.drain();
    // The order of the turns changes from round to round, so that no source
    // always follows the same one.
    std::mt19937 rng(1212);
    std::vector<Source *> order;
    for (Source &s : sources)
        order.push_back(&s);
    for (int i = -20; i < reports; ++i) {  // the first 20 warm up
        std::shuffle(order.begin(), order.end(), rng);
        for (Source *source : order) {
            Source &s = *source;
            const int x = 100 + (i & 1) * 400 + (i % 7), y = 100 + (i & 1) * 300 + (i % 5);
            const auto start = Clock::now();
            s.write(x, y);
            RawListener::Raw r;
            if (!raw.next(s.device, r, 1s)) {
                ++s.lost;
                continue;
            }
            if (i >= 0)
                s.us.push_back(std::chrono::duration<double, std::micro>(r.at - start).count());
            std::this_thread::sleep_for(200us);  // the server at rest again
        }
    }
    std::printf("%-34s %17s %-14s %17s %6s %5s\n", "benchmark", "ours", "floor/peer", "", "ratio",
                "load");
    const Stats elo_s = stats(sources[3].us), floor_s = stats(sources[2].us);
    for (int k = 0; k < 2; ++k) {
        const Stats o = stats(sources[k].us);
        const std::string who = sources[k].name;
        row("latency median, " + who, o.median, "elo", elo_s.median, "us");
        row("latency p90, " + who, o.p90, "elo", elo_s.p90, "us");
        row("latency p99, " + who, o.p99, "elo", elo_s.p99, "us");
        row("latency max, " + who, o.max, "elo", elo_s.max, "us");
        row("latency median vs floor, " + who, o.median, "xtest floor", floor_s.median, "us");
    }
    for (const Source &s : sources)
        if (s.lost != 0)
            std::printf("%s: %d of %d reports lost\n", s.name, s.lost, reports + 20);

    if (argc > 2 && std::string(argv[2]) == "latency") {
        XCloseDisplay(floor);
        daemon.stop();
        return 0;
    }

    // ---- throughput: reports as fast as the line takes them, 2 s ----
    struct Flow {
        const char *name;
        int device;
        std::function<void(int n)> write;
        // The report number an event carries, from its raw valuators.
        std::function<int(double x, double y)> number;
    };
    const std::vector<Flow> flows = {
        {"tovanposd", xtest_id,
         [&](int n) {
             daemon_panel.touch(tovan::sim::Touch::Move, raw_for(n % 1024, 1024),
                                raw_for(n / 1024 % 768, 768));
         },
         [](double x, double y) { return static_cast<int>(y) * 1024 + static_cast<int>(x); }},
        {"binding", binding_id,
         [&](int n) {
             binding_panel.touch(tovan::sim::Touch::Move, raw_for(n % 1024, 1024),
                                 raw_for(n / 1024 % 768, 768));
         },
         [](double x, double y) { return static_cast<int>(y) * 1024 + static_cast<int>(x); }},
        {"elo peer", elo_id, [&](int n) { elo.touch(2, n % 4096, n / 4096 % 4096); },
         [](double x, double y) { return static_cast<int>(y) * 4096 + static_cast<int>(x); }},
    };
    struct Result {
        double rate;
        int lost, reordered;
        double lag_ms;
    };
    std::map<std::string, Result> results;
    for (const Flow &f : flows) {
        raw.drain();
        std::atomic<int> written = 0;
        std::atomic<bool> finished = false;
        std::atomic<Clock::time_point::rep> last_write{};
        const auto began = Clock::now();
        std::thread writer([&] {
            const auto end = began + 2s;
            for (int n = 1; Clock::now() < end && n < 700000; ++n) {
                f.write(n);
                written = n;
                last_write = Clock::now().time_since_epoch().count();
            }
            finished = true;
        });
        int received = 0, reordered = 0, previous = 0;
        Clock::time_point last_event{};
        RawListener::Raw r;
        // A driver may lag far behind the writes, or stall while the writer
        // waits for the line: its events are waited for until the writer
        // is done and none came for 3 s.
        for (;;) {
            if (!raw.next(f.device, r, 3000ms)) {
                if (finished)
                    break;
                continue;
            }
            const int n = f.number(r.x, r.y);
            if (n < previous)
                ++reordered;
            previous = n;
            ++received;
            last_event = r.at;
            if (finished && n == written)
                break;
        }
        writer.join();
        const double lag = std::chrono::duration<double, std::milli>(
                               last_event - Clock::time_point(Clock::duration(last_write.load())))
                               .count();
        // The writer may have waited for the line past the 2 s.
        const double seconds = std::chrono::duration<double>(
                                   Clock::time_point(Clock::duration(last_write.load())) - began)
                                   .count();
        results[f.name] = {written / seconds, written - received, reordered, lag};
    }
    const Result &peer = results["elo peer"];
    for (const char *who : {"tovanposd", "binding"}) {
        const Result &o = results[who];
        row(std::string("throughput reports/s, ") + who, o.rate, "elo", peer.rate, "/s");
        row(std::string("throughput lost, ") + who, o.lost, "elo", peer.lost, "");
        row(std::string("throughput reordered, ") + who, o.reordered, "elo", peer.reordered, "");
        row(std::string("throughput lag after last, ") + who, o.lag_ms, "elo", peer.lag_ms, "ms");
    }

    // ---- idle: a quiet panel for 10 s ----
    std::this_thread::sleep_for(500ms);
    const pid_t d = daemon.pid(), x = xorg.pid();
    const long s0 = e2e::process_switches(d), c0 = e2e::process_cpu_us(d);
    const long xs0 = e2e::process_switches(x), xc0 = e2e::process_cpu_us(x);
    std::this_thread::sleep_for(10s);
    const long s1 = e2e::process_switches(d), c1 = e2e::process_cpu_us(d);
    const long xs1 = e2e::process_switches(x), xc1 = e2e::process_cpu_us(x);
    row("idle 10 s wake-ups, tovanposd", s1 - s0, "target", 0, "");
    row("idle 10 s CPU, tovanposd", (c1 - c0) / 1000.0, "target", 1, "ms");
    // X.Org's main thread, with the binding's device and the Elo one.
    row("idle 10 s wake-ups, X.Org", xs1 - xs0, "", 0, "");
    row("idle 10 s CPU, X.Org", (xc1 - xc0) / 1000.0, "", 0, "ms");

    XCloseDisplay(floor);
    daemon.stop();
    return 0;
}
