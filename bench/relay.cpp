// The floor of tovanposd's kind: the least a process can do to move the X
// pointer from a type-1 panel. It waits for the port, reads one report,
// sends one XTEST motion and flushes; nothing else (no configuration, no
// calibration, no buttons, no log). xorg_bench runs it on a panel of its
// own beside tovanposd, and ends it with SIGTERM.
//   relay PORT DISPLAY
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdio>

#include "protocol.hpp"
#include "sysio.hpp"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: relay PORT DISPLAY\n");
        return 2;
    }
    const tovan::UniqueFd port(tovan::retry_eintr(
        [&] { return ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    termios line{};
    if (!port.valid() || tcgetattr(port.get(), &line) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    cfmakeraw(&line);
    tcsetattr(port.get(), TCSANOW, &line);
    int screen_no = 0;
    xcb_connection_t *x = xcb_connect(argv[2], &screen_no);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "relay: cannot open the display %s\n", argv[2]);
        return 1;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    // A panel's raw range, 0..4095, onto the screen.
    const int max = topos::type1::kMaxCoordinate;
    topos::type1::Framer framer;
    for (;;) {
        pollfd p{port.get(), POLLIN, 0};
        if (tovan::retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0)
            return 1;
        std::uint8_t bytes[topos::type1::kMaxPacket];
        const ssize_t n =
            tovan::retry_eintr([&] { return ::read(port.get(), bytes, sizeof bytes); });
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            return n == 0 ? 0 : 1;
        for (ssize_t i = 0; i < n; ++i) {
            const auto packet = framer.push(bytes[i]);
            if (!packet || packet->is_reply())
                continue;
            const auto report = topos::type1::decode_report(*packet);
            xcb_test_fake_input(x, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                                static_cast<int16_t>(report.x * screen->width_in_pixels / max),
                                static_cast<int16_t>(report.y * screen->height_in_pixels / max), 0);
            xcb_flush(x);
        }
    }
}
