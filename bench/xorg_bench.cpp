// Latency, throughput and idle cost of the panel's way into one X.Org server
// (dummy video driver), measured against floors and a peer in the same run:
//   tovanposd          our daemon, moving the pointer through XTEST
//   relay floor        the least a process of tovanposd's kind does: poll the
//                      port, read one report, one XTEST motion, flush
//                      (bench/relay.cpp), on a panel of its own
//   binding            tovanpos_drv.so, our driver inside X.Org, read on its
//                      input thread (the default)
//   binding main loop  the same with Option "InputThread" "off"
//   xtest floor        a client's own XTestFakeMotionEvent and flush
//   elo                X.Org's Elo serial touchscreen driver (Debian's
//                      package, read on the input thread), fed by a
//                      simulated Elo panel written from the public 10-byte
//                      packet format
// A report is written to the panel's pseudo-terminal and an XInput 2 raw
// motion listener waits for the device's event. Sources take turns report by
// report, first on an idle server, then ("busy") while x11perf -rect500
// keeps X.Org's main thread drawing. Prints one line per result: name, ours,
// floor or peer, ratio, load average; where X.Org cannot run, each X.Org
// row says "skipped" and why.
// Run as root inside tests/private_ns.sh (bench/run does):
//   xorg_bench [REPORTS [latency]]   `latency` stops after the latency parts

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
    using Packet = std::array<std::uint8_t, 10>;
    static Packet touch_packet(int status, int x, int y) {
        return sealed({'U', 'T', static_cast<std::uint8_t>(status),
                       static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(x >> 8),
                       static_cast<std::uint8_t>(y & 0xFF), static_cast<std::uint8_t>(y >> 8)});
    }
    void send(const Packet &p) {
        std::lock_guard lock(write_mutex_);
        for (std::size_t done = 0; done < p.size();) {
            const ssize_t n = tovan::retry_eintr(
                [&] { return ::write(master_, p.data() + done, p.size() - done); });
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    void touch(int status, int x, int y) { send(touch_packet(status, x, y)); }

private:
    // The checksum in the last byte: 0xAA plus the sum of the nine before it.
    static Packet sealed(Packet p) {
        unsigned sum = 0xAA;
        for (int i = 0; i < 9; ++i)
            sum += p[i];
        p[9] = static_cast<std::uint8_t>(sum);
        return p;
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
                send(sealed({'U', static_cast<std::uint8_t>(in[1] & ~0x20)}));
                send(sealed({'U', 'A', '0', '0', '0'}));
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

// Why the rows being printed cannot be measured here; empty when they can.
std::string skip_reason;

void header() {
    std::printf("%-42s %17s %-14s %17s %6s %5s\n", "benchmark", "ours", "floor/peer", "", "ratio",
                "load");
}

void row(const std::string &name, double ours, const std::string &other_name, double other,
         const char *unit) {
    if (!skip_reason.empty()) {
        std::printf("%-42s skipped: %s\n", name.c_str(), skip_reason.c_str());
        return;
    }
    std::printf("%-42s %12.1f %-4s %-14s %12.1f %-4s %6.2f %5.2f\n", name.c_str(), ours, unit,
                other_name.c_str(), other, unit, other != 0 ? ours / other : 0.0, load_average());
}

struct Stats {
    double median = 0, p90 = 0, p99 = 0, max = 0;
};
Stats stats(std::vector<double> us) {
    if (us.empty())
        return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.5), at(0.9), at(0.99), us.back()};
}

// A raw panel coordinate whose type-1 conversion lands on screen pixel `s`
// of a screen `size` wide (the driver maps 0..4095 onto 0..size).
int raw_for(int s, int size) {
    for (int raw = s * 4095 / size; raw <= 4095; ++raw)
        if (raw * size / 4095 == s)
            return raw;
    return 4095;
}

// ---- latency ----

struct Source {
    std::string name;
    int device;
    // Sends a report that moves the pointer to (x, y); answers the moment
    // it went to the line (the display, for the XTEST floor), what it took
    // to make it left out.
    std::function<Clock::time_point(int x, int y)> write;
    std::vector<double> us{};
    int lost = 0;
};

// Each source in turn writes a report and waits for its device's raw event,
// `reports` rounds after 20 that warm up. The order of the turns changes from
// round to round, so that no source always follows the same one.
void measure(RawListener &raw, std::vector<Source> &sources, int reports) {
    raw.drain();
    std::mt19937 rng(1212);
    std::vector<Source *> order;
    for (Source &s : sources) {
        s.us.clear();
        s.lost = 0;
        order.push_back(&s);
    }
    for (int i = -20; i < reports; ++i) {
        std::shuffle(order.begin(), order.end(), rng);
        for (Source *source : order) {
            Source &s = *source;
            const int x = 100 + (i & 1) * 400 + (i % 7), y = 100 + (i & 1) * 300 + (i % 5);
            const auto start = s.write(x, y);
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
}

void print_latency(const std::string &phase, const std::vector<Source> &sources) {
    auto of = [&](const std::string &name) {
        for (const Source &s : sources)
            if (s.name == name)
                return stats(s.us);
        return Stats{};
    };
    const Stats binding = of("binding"), main_loop = of("binding main loop"), elo = of("elo"),
                daemon = of("tovanposd"), relay = of("relay floor"), floor = of("xtest floor");
    auto spread = [&](const std::string &who, const Stats &ours, const std::string &other_name,
                      const Stats &other) {
        row(phase + "latency median, " + who, ours.median, other_name, other.median, "us");
        row(phase + "latency p90, " + who, ours.p90, other_name, other.p90, "us");
        row(phase + "latency p99, " + who, ours.p99, other_name, other.p99, "us");
        row(phase + "latency max, " + who, ours.max, other_name, other.max, "us");
    };
    spread("binding", binding, "elo", elo);
    spread("binding main loop", main_loop, "binding", binding);
    row(phase + "latency median vs relay, tovanposd", daemon.median, "relay floor", relay.median,
        "us");
    row(phase + "latency p90 vs relay, tovanposd", daemon.p90, "relay floor", relay.p90, "us");
    row(phase + "latency p99 vs relay, tovanposd", daemon.p99, "relay floor", relay.p99, "us");
    row(phase + "latency median vs elo, tovanposd", daemon.median, "elo", elo.median, "us");
    row(phase + "latency median vs floor, tovanposd", daemon.median, "xtest floor", floor.median,
        "us");
    row(phase + "latency median vs floor, binding", binding.median, "xtest floor", floor.median,
        "us");
    for (const Source &s : sources)
        if (s.lost != 0)
            std::printf("%s%s: %d reports lost\n", phase.c_str(), s.name.c_str(), s.lost);
}

// ---- throughput ----

struct Flow {
    const char *name;
    int device;
    std::function<void(int n)> write;
    // The report number an event carries, from its raw valuators.
    std::function<int(double x, double y)> number;
};

struct Throughput {
    double rate = 0;
    int lost = 0, reordered = 0;
    double lag_ms = 0;
};

// Reports as fast as the line takes them, for 2 s.
Throughput flood(RawListener &raw, const Flow &f) {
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
    // waits for the line: its events are waited for until the writer is done
    // and none came for 3 s.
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
    const auto last = Clock::time_point(Clock::duration(last_write.load()));
    // The writer may have waited for the line past the 2 s.
    return {written / std::chrono::duration<double>(last - began).count(), written - received,
            reordered, std::chrono::duration<double, std::milli>(last_event - last).count()};
}

void print_throughput(std::map<std::string, Throughput> results) {
    const Throughput &peer = results["elo"];
    for (const char *who : {"tovanposd", "binding"}) {
        const Throughput &o = results[who];
        row(std::string("throughput reports/s, ") + who, o.rate, "elo", peer.rate, "/s");
        row(std::string("throughput lost, ") + who, o.lost, "elo", peer.lost, "");
        row(std::string("throughput reordered, ") + who, o.reordered, "elo", peer.reordered, "");
        row(std::string("throughput lag after last, ") + who, o.lag_ms, "elo", peer.lag_ms, "ms");
    }
}

// ---- a quiet panel ----

struct Idle {
    long daemon_switches = 0, daemon_us = 0, xorg_switches = 0, xorg_us = 0;
};

void print_idle(const Idle &idle) {
    row("idle 10 s wake-ups, tovanposd", idle.daemon_switches, "target", 0, "");
    row("idle 10 s CPU, tovanposd", idle.daemon_us / 1000.0, "target", 1, "ms");
    // X.Org's main thread, with the binding's devices and the Elo one.
    row("idle 10 s wake-ups, X.Org", idle.xorg_switches, "", 0, "");
    row("idle 10 s CPU, X.Org", idle.xorg_us / 1000.0, "", 0, "ms");
}

// Why X.Org cannot run here, or empty.
std::string without_xorg() {
    if (!e2e::real_root())
        return "X.Org starts only for the machine's root";
    if (!std::filesystem::exists("/usr/lib/xorg/Xorg"))
        return "X.Org is not installed (xserver-xorg-core)";
    if (!std::filesystem::exists("/usr/lib/xorg/modules/input/elographics_drv.so"))
        return "the Elo driver is not installed (xserver-xorg-input-elographics)";
    return {};
}

const char *const kDrawing = "/usr/bin/x11perf";

int run(int reports, bool latency_only) {
    TempDir dir;
    tovan::sim::Options options;
    options.baud = 0;
    options.link = dir / "panel";
    tovan::sim::Panel binding_panel(options);
    options.link = dir / "panel-main";
    tovan::sim::Panel main_loop_panel(options);
    options.link = dir / "panel-daemon";
    tovan::sim::Panel daemon_panel(options);
    options.link = dir / "panel-relay";
    tovan::sim::Panel relay_panel(options);
    EloPanel elo;

    auto binding_section = [&](const std::string &identifier, const std::string &more) {
        return "Section \"InputDevice\"\n Identifier \"" + identifier +
               "\"\n Driver \"tovanpos\"\n Option \"Device\" \"" + dir / identifier +
               "\"\n Option \"Beep\" \"off\"\n" + more + "EndSection\n";
    };
    e2e::XorgServer xorg(
        dir.path(),
        binding_section("panel", "") +
            binding_section("panel-main", " Option \"InputThread\" \"off\"\n") +
            "Section \"InputDevice\"\n Identifier \"elo\"\n Driver \"elographics\"\n"
            " Option \"Device\" \"" +
            elo.path() +
            "\"\n Option \"MinX\" \"0\"\n Option \"MaxX\" \"4095\"\n"
            " Option \"MinY\" \"0\"\n Option \"MaxY\" \"4095\"\nEndSection\n",
        "    InputDevice \"panel-main\" \"SendCoreEvents\"\n"
        "    InputDevice \"elo\" \"SendCoreEvents\"\n");
    e2e::write_file(dir / "XF86Config", "Section \"Xinput\"\n SubSection \"tovanpos\"\n  Port \"" +
                                            dir / "panel-daemon" +
                                            "\"\n  Beep 0\n EndSubSection\nEndSection\n");
    e2e::Child daemon(
        {e2e::bin("tovanposd"), "--module", e2e::module_path(), "--config", dir / "XF86Config",
         "--display", xorg.display(), "--log", dir / "daemon.log"},
        dir / "daemon.out", dir / "daemon.err");
    e2e::Child relay({e2e::bin("bench_relay"), dir / "panel-relay", xorg.display()},
                     dir / "relay.out", dir / "relay.err");
    if (!binding_panel.wait_commands(2, 5s) || !main_loop_panel.wait_commands(2, 5s) ||
        !daemon_panel.wait_commands(2, 5s) ||
        !e2e::eventually([&] { return elo.answered() >= 4; })) {
        std::fprintf(stderr, "xorg_bench: the panels were not all switched on\n%s\n",
                     xorg.log().c_str());
        return 1;
    }
    RawListener raw(xorg.display());
    const int xtest_id = raw.device("Virtual core XTEST pointer");
    // The relay has no switch-on to wait for: it is up once a report of its
    // panel moves the pointer.
    RawListener::Raw r;
    if (!e2e::eventually([&] {
            relay_panel.touch(tovan::sim::Touch::Move, 2048, 2048);
            return raw.next(xtest_id, r, 100ms);
        })) {
        std::fprintf(stderr, "xorg_bench: the relay moves nothing\n%s\n", relay.err().c_str());
        return 1;
    }
    Display *floor = XOpenDisplay(xorg.display().c_str());
    auto panel_source = [](const char *name, int device, tovan::sim::Panel &panel) {
        return Source{name, device, [&panel](int x, int y) {
                          const auto report = tovan::sim::report(1, tovan::sim::Touch::Move,
                                                                 raw_for(x, 1024), raw_for(y, 768));
                          const auto at = Clock::now();
                          panel.send(report);
                          return at;
                      }};
    };
    std::vector<Source> sources = {
        panel_source("tovanposd", xtest_id, daemon_panel),
        panel_source("relay floor", xtest_id, relay_panel),
        panel_source("binding", raw.device("panel"), binding_panel),
        panel_source("binding main loop", raw.device("panel-main"), main_loop_panel),
        {"xtest floor", xtest_id,
         [&](int x, int y) {
             const auto at = Clock::now();
             XTestFakeMotionEvent(floor, -1, x, y, CurrentTime);
             XFlush(floor);
             return at;
         }},
        {"elo", raw.device("elo"),
         [&](int x, int y) {
             const auto packet = EloPanel::touch_packet(2, x * 4, y * 16 / 3);
             const auto at = Clock::now();
             elo.send(packet);
             return at;
         }},
    };
    measure(raw, sources, reports);
    print_latency("", sources);

    // The same with a client drawing all the while: X.Org's main thread busy
    // as under a sale application that scrolls a receipt or plays an
    // advertisement.
    if (!std::filesystem::exists(kDrawing)) {
        skip_reason = "x11perf is not installed (x11-apps)";
        print_latency("busy ", {});
        row("busy X.Org main thread CPU", 0, "", 0, "%");
        skip_reason.clear();
    } else {
        e2e::Child drawing(
            {kDrawing, "-display", xorg.display(), "-rect500", "-repeat", "1000", "-time", "600"},
            dir / "x11perf.out", dir / "x11perf.err");
        // Past its start (x11perf first times short rounds): X.Org's main
        // thread busy most of a quarter of a second. /proc/PID/schedstat
        // counts the main thread alone.
        auto busy_share = [&] {
            const long before = e2e::process_cpu_us(xorg.pid());
            std::this_thread::sleep_for(250ms);
            return (e2e::process_cpu_us(xorg.pid()) - before) / 250000.0;
        };
        for (int i = 0; i < 40 && busy_share() < 0.7; ++i) {
        }
        const long cpu0 = e2e::process_cpu_us(xorg.pid());
        const auto t0 = Clock::now();
        measure(raw, sources, reports);
        const double busy = (e2e::process_cpu_us(xorg.pid()) - cpu0) /
                            std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        const bool drew = drawing.running();
        drawing.stop();
        if (!drew)
            skip_reason = "x11perf ended early: " + drawing.err();
        print_latency("busy ", sources);
        row("busy X.Org main thread CPU", busy * 100, "", 100, "%");
        skip_reason.clear();
    }
    if (latency_only) {
        XCloseDisplay(floor);
        daemon.stop();
        return 0;
    }

    std::map<std::string, Throughput> results;
    results["tovanposd"] = flood(
        raw, {"tovanposd", xtest_id,
              [&](int n) {
                  daemon_panel.touch(tovan::sim::Touch::Move, raw_for(n % 1024, 1024),
                                     raw_for(n / 1024 % 768, 768));
              },
              [](double x, double y) { return static_cast<int>(y) * 1024 + static_cast<int>(x); }});
    results["binding"] = flood(
        raw, {"binding", raw.device("panel"),
              [&](int n) {
                  binding_panel.touch(tovan::sim::Touch::Move, raw_for(n % 1024, 1024),
                                      raw_for(n / 1024 % 768, 768));
              },
              [](double x, double y) { return static_cast<int>(y) * 1024 + static_cast<int>(x); }});
    results["elo"] = flood(
        raw, {"elo", raw.device("elo"), [&](int n) { elo.touch(2, n % 4096, n / 4096 % 4096); },
              [](double x, double y) { return static_cast<int>(y) * 4096 + static_cast<int>(x); }});
    print_throughput(results);

    std::this_thread::sleep_for(500ms);
    const pid_t d = daemon.pid(), x = xorg.pid();
    Idle idle{e2e::process_switches(d), e2e::process_cpu_us(d), e2e::process_switches(x),
              e2e::process_cpu_us(x)};
    std::this_thread::sleep_for(10s);
    idle = {e2e::process_switches(d) - idle.daemon_switches,
            e2e::process_cpu_us(d) - idle.daemon_us, e2e::process_switches(x) - idle.xorg_switches,
            e2e::process_cpu_us(x) - idle.xorg_us};
    print_idle(idle);

    XCloseDisplay(floor);
    daemon.stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 1000;
    const bool latency_only = argc > 2 && std::string(argv[2]) == "latency";
    header();
    skip_reason = without_xorg();
    if (skip_reason.empty())
        return run(reports, latency_only);
    print_latency("", {});
    print_latency("busy ", {});
    row("busy X.Org main thread CPU", 0, "", 0, "%");
    if (!latency_only) {
        print_throughput({});
        print_idle({});
    }
    return 0;
}
