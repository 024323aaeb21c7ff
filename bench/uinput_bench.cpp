// The cost of tovanposd --uinput per report, on any machine: from the
// module's raw position to the device's write, through the conversion onto
// the axis range, the placing and the output, with /dev/null standing for
// the device (a real one adds the kernel's input core, which is no cost of
// ours). Prints, in bench/run's columns: CPU per report against the bare
// write(2) of the same bytes, and write calls per report as the kernel
// counts them (/proc/self/io).
//   uinput_bench [REPORTS]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "driver.hpp"
#include "placement.hpp"
#include "uinput_output.hpp"

namespace {

using namespace tovan::daemon;

double cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Write calls this process made so far, as the kernel counts them.
long write_calls() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscw:")
            return value;
    }
    return -1;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first;
}

}  // namespace

int main(int argc, char **argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 200000;
    if (reports <= 0) {
        std::fputs("usage: uinput_bench [REPORTS]\n", stderr);
        return 2;
    }
    topos::TOPOSDeviceRec rec = *topos::profile_for(1);
    rec.screen_width = uinput::kDefaultSize.width;
    rec.screen_height = uinput::kDefaultSize.height;
    ScreenRec range{static_cast<short>(rec.screen_width), static_cast<short>(rec.screen_height)};
    ScreenInfo screens{};
    screens.numScreens = 1;
    screens.screens[0] = &range;
    UinputOutput output("/dev/null", uinput::kDefaultSize,
                        [](const std::string &node, const uinput::Description &) {
                            return tovan::UniqueFd(open(node.c_str(), O_WRONLY | O_CLOEXEC));
                        });
    std::string why;
    if (!output.attach(0, {"bench", "/dev/null", {}}, why)) {
        std::fprintf(stderr, "uinput_bench: %s\n", why.c_str());
        return 1;
    }

    // A touch: press, two moves, lift, as a panel sends them.
    long writes = write_calls();
    double start = cpu_us();
    for (int i = 0; i < reports; ++i) {
        int x = 0, y = 0;
        topos::convert_point(rec, (i * 37) & 4095, (i * 91) & 4095, x, y);
        const Placement at = place(screens, 0, x, y);
        output.motion(0, at.screen, at.x, at.y);
        if (i % 4 == 0 || i % 4 == 3)
            output.button(0, 1, i % 4 == 0);
        output.end_report(0);
    }
    const double ours = (cpu_us() - start) / reports;
    writes = write_calls() - writes;

    // The floor: the same writes, built beforehand.
    const tovan::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const input_event press[] = {{{}, EV_ABS, ABS_X, 1},
                                 {{}, EV_ABS, ABS_Y, 1},
                                 {{}, EV_KEY, BTN_LEFT, 1},
                                 {{}, EV_SYN, SYN_REPORT, 0}};
    start = cpu_us();
    for (int i = 0; i < reports; ++i) {
        const bool with_button = i % 4 == 0 || i % 4 == 3;
        if (write(null.get(), press, with_button ? sizeof press : 3 * sizeof press[0]) < 0)
            return 1;
    }
    const double floor = (cpu_us() - start) / reports;

    const std::string l = load();
    std::printf("%-42s %12.2f us   %-14s %12.2f us   %6.2f %5s\n", "uinput CPU per report", ours,
                "write(2) alone", floor, ours / floor, l.c_str());
    std::printf("%-42s %12.2f      %-14s %12.2f      %6.2f %5s\n", "uinput writes per report",
                static_cast<double>(writes) / reports, "target", 1.0,
                static_cast<double>(writes) / reports, l.c_str());
    return 0;
}
