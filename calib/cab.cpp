// tovancal: measures the raw panel coordinates of the top-left and the
// bottom-right corner of a TOVAN POS type-1 touch panel and prints the
// driver's XF86Config subsection with them; with --screen, hands over to the
// on-screen mode (tovancal-screen.so) and prints what it measured for every
// host.
//
// The console mode stands alone: its own port handling and its own, simpler
// packet reader. Banner, prompts, progress and errors go to standard error;
// standard output carries the configuration block alone. Exits with 0 once
// the block is written, 1 on any failure (a failed --output included), 2 for
// a bad command line.
//
// Panel packets: a header byte with bit 7 set, then 4 payload bytes
// |x low 7|x high 7|y low 7|y high 7|; header bits 2-0 are the status,
// 2 (BREAK) a lift. Only lifts are samples.
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "atomic_file.hpp"
#include "output.hpp"
#include "screen/screen_mode.h"
#include "sysio.hpp"

namespace {

struct TOPOSPrvRec {
    const char *name;
    int fd;
    int res_x;
    int res_y;
    long delay;
    time_t contact;
    double cont_y;
    double cont_x;
    int flag;
    int x;
    int y;
    int click;
};
using TOPOSPrvPtr = TOPOSPrvRec *;

constexpr TOPOSPrvRec kInitial = {"tovanpos", -1, 1000, 1000, 1, 0, 0.0, 0.0, 0, 0, 0, 0};
constexpr const char *modes[] = {"MAKE", "BODY", "BREAK"};  // report status by number
const char *port = tovan::calib::kDefaultPort;
constexpr int kSamples = 3;
constexpr long kNoLimit = -1;
constexpr unsigned char kColdReset = 0x81;
constexpr int kPayloadWaitMs = 100;

// The port's settings before the tool changed them, put back at the end and
// at an interrupt from the terminal.
termios saved_settings;
volatile sig_atomic_t saved_fd = -1;

void restore_port() {
    if (saved_fd >= 0)
        tcsetattr(saved_fd, TCSANOW, &saved_settings);
}

void on_interrupt(int sig) {
    restore_port();
    signal(sig, SIG_DFL);
    raise(sig);
}

using tovan::retry_eintr;

// Waits up to `timeout` microseconds for input, or without a limit when it
// is negative: 1 when some is waiting (or the line hung up, which a read then
// tells), 0 on time-out, -1 on failure.
int pole(TOPOSPrvPtr pos, long timeout) {
    pollfd p{pos->fd, POLLIN, 0};
    const int ms = timeout < 0 ? -1 : static_cast<int>((timeout + 999) / 1000);
    const int r = retry_eintr([&] { return poll(&p, 1, ms); });
    return r > 0 ? 1 : r;
}

bool hung_up(TOPOSPrvPtr pos) {
    pollfd p{pos->fd, POLLIN, 0};
    return retry_eintr([&] { return poll(&p, 1, 0); }) == 1 &&
           (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Frames one packet into buf: a header byte, then 4 payload bytes. Answers 0
// without a port or buffer, or when the port has gone away (its line hung
// up); else 1. A packet whose payload does not arrive whole within 100 ms is
// reported and its header cleared, so that it never counts as a lift.
int receive(TOPOSPrvPtr pos, char *buf) {
    if (buf == nullptr || pos->fd < 0)
        return 0;
    std::memset(buf, 0, 11);
    while ((buf[0] & 0x80) == 0) {
        const ssize_t n = retry_eintr([&] { return read(pos->fd, buf, 1); });
        if (n == 1)
            continue;  // a byte without bit 7 is dropped
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::fprintf(stderr, "Oops.\n");
            if (errno == EIO || errno == EBADF)
                return 0;
        }
        // Nothing waiting: wait for it rather than read again at once.
        if (hung_up(pos))
            return 0;
        pole(pos, 1000000);
    }
    int got = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPayloadWaitMs);
    while (got < 4) {
        const ssize_t n = retry_eintr([&] { return read(pos->fd, buf + 1 + got, 4 - got); });
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || hung_up(pos))
            break;
        pole(pos, left.count());
    }
    if (got < 4) {
        std::fprintf(stderr, "Oops. read error.\n");
        buf[0] = 0;
    }
    return 1;
}

// Decodes buf into x, y and click (1 for a lift).
int explanate(TOPOSPrvPtr pos, char *buf) {
    if (pos == nullptr || buf == nullptr)
        return 0;
    const auto b = [&](int i) { return static_cast<int>(static_cast<signed char>(buf[i])); };
    pos->x = b(1) | (b(2) << 7);
    pos->y = b(3) | (b(4) << 7);
    pos->click = (buf[0] & 7) == 2 ? 1 : 0;
    return 1;
}

// What the command line asks for beyond the port.
struct Request {
    bool screen = false;
    bool xorg_format = false;       // --format xorg
    const char *output = nullptr;   // --output FILE
    const char *display = nullptr;  // --display NAME
    const char *device = nullptr;   // --device NAME
    const char *socket = nullptr;   // --socket PATH
};
Request request;
bool output_failed = false;

// Writes the X.Org file of --output, whole or not at all.
void write_output(const tovan::calib::Calibration &calibration, const tovan::calib::Panel &panel) {
    if (request.output == nullptr)
        return;
    std::string why;
    if (tovan::calib::write_atomically(request.output, tovan::calib::xorg_file(calibration, panel),
                                       why)) {
        std::fprintf(stderr, "The X.Org file is written to %s\n", request.output);
    } else {
        std::fprintf(stderr, "Oops, %s; the file is left as it was\n", why.c_str());
        output_failed = true;
    }
}

// The end of the console dialogue: the block in the form asked for.
void finish(const tovan::calib::Calibration &calibration) {
    tovan::calib::Panel panel;
    panel.port = port;
    if (request.xorg_format) {
        std::fprintf(stderr, "\rCalibration Completed. Save following lines as %s\n\n",
                     tovan::calib::kXorgFile);
        std::fputs(tovan::calib::xorg_file(calibration, panel).c_str(), stdout);
    } else {
        std::fprintf(stderr, "\rCalibration Completed. Add following lines to XF86Config\n\n");
        std::fputs(tovan::calib::xf86config_block(calibration, panel).c_str(), stdout);
    }
    std::fflush(stdout);
    write_output(calibration, panel);
}

// The calibration dialogue: three lifts at each corner. Answers whether it
// completed (and printed the block).
bool peep(TOPOSPrvPtr pos) {
    if (pos == nullptr)
        return false;
    char buf[22] = {};
    int n = 0, run_x = 0, run_y = 0;
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool complete = false;

    std::fprintf(stderr, "Prick the top-left corner for %d times.\n", kSamples);
    while (!complete) {
        // The installer walks to the panel: wait for it, not in slices.
        const int ready = pole(pos, kNoLimit);
        if (ready == 0)
            continue;
        if (ready < 0)
            std::fprintf(stderr, "error occurred\n");
        if (receive(pos, buf) == 0 || explanate(pos, buf) == 0)
            break;
        if (pos->click == 0)
            continue;
        if (n % kSamples == 0) {
            run_x = pos->x;
            run_y = pos->y;
        } else {
            run_x = (run_x + pos->x) / 2;
            run_y = (run_y + pos->y) / 2;
        }
        std::fprintf(stderr, "\r%d time(s) X: %d Y: %d", n % kSamples + 1, pos->x, pos->y);
        if (n % kSamples == kSamples - 1) {
            if (n == kSamples - 1) {
                min_x = run_x;
                min_y = run_y;
                std::fprintf(stderr,
                             "\rOK. Next time, prick the bottom-right corner for %d times.\n",
                             kSamples);
            } else {
                max_x = run_x;
                max_y = run_y;
                complete = true;
                continue;
            }
        }
        ++n;
    }
    if (!complete)
        return false;
    finish({min_x, max_x, min_y, max_y, false});
    return true;
}

int end(TOPOSPrvPtr pos) {
    if (pos->fd < 0)
        return 0;
    restore_port();
    saved_fd = -1;
    ioctl(pos->fd, TIOCNXCL);
    retry_eintr([&] { return close(pos->fd); });
    return 1;
}

void say_busy() {
    std::fprintf(stderr, "Oops, %s is busy: stop the X server or tovanposd that reads it\n", port);
}

void say_not_a_terminal() {
    std::fprintf(stderr, "Oops, %s is not a terminal: name the panel's serial port\n", port);
}

// Opens the port for this tool alone, as the driver takes it: two readers
// would split the panel's bytes between them. Only a terminal is taken:
// anything else (a file named by mistake, /dev/null) is refused before a
// byte is written to it. Answers the descriptor, or -1 after saying why.
int open_port() {
    struct stat st;
    if (stat(port, &st) == 0 && !S_ISCHR(st.st_mode)) {
        say_not_a_terminal();
        return -1;
    }
    tovan::UniqueFd fd(retry_eintr([] { return open(port, O_RDWR | O_NONBLOCK | O_NOCTTY, 0); }));
    if (!fd.valid()) {
        if (errno == EBUSY)
            say_busy();
        else
            std::fprintf(stderr, "Oops, %s: %s%s\n", port, std::strerror(errno),
                         errno == EACCES ? " (a member of the dialout group may open it)" : "");
        return -1;
    }
    if (!isatty(fd.get())) {
        say_not_a_terminal();
        return -1;
    }
    if (retry_eintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        say_busy();
        return -1;
    }
    ioctl(fd.get(), TIOCEXCL);
    return fd.release();
}

constexpr const char *kUsage =
    "usage: tovancal [OPTION]... [PORT]\n"
    "       tovancal --screen [--display NAME] [--device NAME] [OPTION]...\n"
    "Calibrates a TOVAN POS touch panel and prints the driver's configuration.\n"
    "\n"
    "With --screen, four targets on the screen are touched with the panel in use\n"
    "(the X.Org driver, or tovanposd on a display or as a kernel input device):\n"
    "the result is applied at once and printed for every host. Without it, three\n"
    "touches at the top-left and at the bottom-right corner are read from the\n"
    "panel's port, which no driver may hold, and the XF86Config block is printed.\n"
    "\n"
    "  PORT               the panel's serial port; default /dev/ttyS3\n"
    "  -s, --screen       calibrate on the screen; default off\n"
    "  -d, --display=NAME the X display of --screen; default $DISPLAY, or Wayland's\n"
    "  -D, --device=NAME  the panel, by its device name; default the only one\n"
    "  -S, --socket=PATH  tovanposd's calibration channel; default\n"
    "                     $XDG_RUNTIME_DIR/tovanposd.socket, then\n"
    "                     /run/tovanpos/tovanposd.socket\n"
    "  -f, --format=FORM  without --screen: xf86config or xorg; default xf86config\n"
    "  -o, --output=FILE  also write the X.Org file FILE, whole or not at all\n"
    "  -h, --help         this text, then exit\n"
    "  -V, --version      the version, then exit\n";

// The command line: the port and the request, or an answer and an exit
// status.
bool read_command_line(int argc, char **argv, int &status) {
    const option options[] = {{"screen", no_argument, nullptr, 's'},
                              {"display", required_argument, nullptr, 'd'},
                              {"device", required_argument, nullptr, 'D'},
                              {"socket", required_argument, nullptr, 'S'},
                              {"format", required_argument, nullptr, 'f'},
                              {"output", required_argument, nullptr, 'o'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    const auto usage_error = [&](const std::string &why) {
        std::fprintf(stderr, "tovancal: %s\nTry 'tovancal --help' for more information.\n",
                     why.c_str());
        status = 2;
        return false;
    };
    bool screen_only = false;
    for (int c; (c = getopt_long(argc, argv, "sd:D:S:f:o:hV", options, nullptr)) != -1;) {
        switch (c) {
            case 's': request.screen = true; break;
            case 'd':
                request.display = optarg;
                screen_only = true;
                break;
            case 'D':
                request.device = optarg;
                screen_only = true;
                break;
            case 'S':
                request.socket = optarg;
                screen_only = true;
                break;
            case 'o': request.output = optarg; break;
            case 'f':
                if (std::strcmp(optarg, "xorg") != 0 && std::strcmp(optarg, "xf86config") != 0)
                    return usage_error(std::string("--format takes xf86config or xorg, not '") +
                                       optarg + "'");
                request.xorg_format = std::strcmp(optarg, "xorg") == 0;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                status = 0;
                return false;
            case 'V':
                std::puts("tovancal " TOVAN_VERSION);
                status = 0;
                return false;
            default:
                std::fputs("Try 'tovancal --help' for more information.\n", stderr);
                status = 2;
                return false;
        }
    }
    if (screen_only && !request.screen)
        return usage_error("--display, --device and --socket go with --screen");
    if (argc - optind > (request.screen ? 0 : 1))
        return usage_error(std::string(request.screen ? "--screen reads no port, not '"
                                                      : "one port at most, not '") +
                           argv[optind + (request.screen ? 0 : 1)] + "'");
    if (optind < argc)
        port = argv[optind];
    return true;
}

// The on-screen mode's module, at the same place relative to the programs'
// folder as in the installation: the console mode loads no toolkit.
std::string screen_module_path() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string self(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + TOVANCAL_SCREEN_MODULE;
}

// --screen: the targets on the screen, the result applied by the module and
// printed here for every host.
int calibrate_on_screen() {
    const std::string path = screen_module_path();
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto run = module != nullptr
                   ? reinterpret_cast<TovancalScreenProc>(dlsym(module, TOVANCAL_SCREEN_ENTRY))
                   : nullptr;
    if (run == nullptr) {
        std::fprintf(stderr, "tovancal: cannot load the on-screen mode %s: %s\n", path.c_str(),
                     dlerror());
        return 1;
    }
    const TovancalScreenRequest screen_request{request.display, request.device, request.socket};
    TovancalScreenResult result{};
    if (run(&screen_request, &result) != 0)
        return 1;
    const tovan::calib::Calibration calibration{result.min_x, result.max_x, result.min_y,
                                                result.max_y, result.swap_xy != 0};
    const tovan::calib::Panel panel{result.name, result.port};
    std::fprintf(stderr,
                 "Calibration applied to \"%s\" (%s) in %.1f s. To keep it, put the part for "
                 "your host into its configuration:\n\n",
                 result.name, result.host, result.seconds);
    std::fputs(tovan::calib::every_host(calibration, panel).c_str(), stdout);
    std::fflush(stdout);
    write_output(calibration, panel);
    return output_failed ? 1 : 0;
}

}  // namespace

#ifndef TOVANCAL_NO_MAIN
int main(int argc, char **argv) {
    if (int status = 0; !read_command_line(argc, argv, status))
        return status;
    if (request.screen)
        return calibrate_on_screen();
    TOPOSPrvRec rec = kInitial;
    TOPOSPrvPtr pos = &rec;
    (void)modes;
    std::fprintf(stderr, "TOVAN POS TouchPanel calibration tool for RZ-410\n");

    pos->fd = open_port();
    if (pos->fd < 0) {
        std::fprintf(stderr, "Oops, cannot initialize\n");
        return EXIT_FAILURE;
    }
    if (tcgetattr(pos->fd, &saved_settings) == 0) {
        saved_fd = pos->fd;
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    t.c_iflag = IGNPAR;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcflush(pos->fd, TCIFLUSH);
    tcsetattr(pos->fd, TCSANOW, &t);

    const unsigned char reset = kColdReset;
    if (retry_eintr([&] { return write(pos->fd, &reset, 1); }) != 1) {
        std::fprintf(stderr, "Oops, cannot write\n");
        std::fprintf(stderr, "Oops, cannot initialize\n");
        restore_port();
        return EXIT_FAILURE;
    }
    const bool complete = peep(pos);
    end(pos);
    if (!complete) {
        std::fprintf(stderr, "\rOops, %s ended before the calibration was complete\n", port);
        return EXIT_FAILURE;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Oops, the block could not be written to standard output\n");
        return EXIT_FAILURE;
    }
    return output_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
#endif
