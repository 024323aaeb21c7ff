// tovancal: measures the raw panel coordinates of the top-left and the
// bottom-right corner of a TOVAN POS type-1 touch panel and prints the
// driver's XF86Config subsection with them.
//
// Stands alone: its own port handling and its own, simpler packet reader.
// Banner, prompts, progress and errors go to standard error; standard output
// carries the configuration block alone. Exits with 0 once the block is
// written, 1 on any failure, 2 for a bad command line.
//
// Panel packets: a header byte with bit 7 set, then 4 payload bytes
// |x low 7|x high 7|y low 7|y high 7|; header bits 2-0 are the status,
// 2 (BREAK) a lift. Only lifts are samples.
#include <fcntl.h>
#include <getopt.h>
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
constexpr const char *kDefaultPort = "/dev/ttyS3";
const char *port = kDefaultPort;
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
    std::fprintf(stderr, "\rCalibration Completed. Add following lines to XF86Config\n\n");
    std::printf("Section \"Xinput\"\n");
    std::printf("    SubSection \"tovanpos\"\n");
    std::printf("        PanelType 1\n");
    if (std::strcmp(port, kDefaultPort) != 0)
        std::printf("        Port \"%s\"\n", port);
    std::printf("        DeviceName \"touchpanel\"\n");
    std::printf("        MinimumXPosition %d\n", min_x);
    std::printf("        MinimumYPosition %d\n", min_y);
    std::printf("        MaximumXPosition %d\n", max_x);
    std::printf("        MaximumYPosition %d\n", max_y);
    std::printf("        AlwaysCore\n");
    std::printf("    EndSubSection\n");
    std::printf("EndSection\n");
    std::fflush(stdout);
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
    "Measures the top-left and the bottom-right corner of a TOVAN POS touch panel\n"
    "(three touches each) and prints the driver's configuration block.\n"
    "\n"
    "  PORT           the panel's serial port; default /dev/ttyS3\n"
    "  -h, --help     this text, then exit\n"
    "  -V, --version  the version, then exit\n";

// The command line: the port, or an answer and an exit status.
bool read_command_line(int argc, char **argv, int &status) {
    const option options[] = {{"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "hV", options, nullptr)) != -1;) {
        status = c == 'h' || c == 'V' ? 0 : 2;
        if (c == 'h')
            std::fputs(kUsage, stdout);
        else if (c == 'V')
            std::puts("tovancal " TOVAN_VERSION);
        else
            std::fputs("Try 'tovancal --help' for more information.\n", stderr);
        return false;
    }
    if (argc - optind > 1) {
        std::fprintf(stderr, "tovancal: one port at most, not '%s'\n", argv[optind + 1]);
        status = 2;
        return false;
    }
    if (optind < argc)
        port = argv[optind];
    return true;
}

}  // namespace

#ifndef TOVANCAL_NO_MAIN
int main(int argc, char **argv) {
    if (int status = 0; !read_command_line(argc, argv, status))
        return status;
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
    return EXIT_SUCCESS;
}
#endif
