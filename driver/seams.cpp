#include "seams.hpp"

#include <linux/kd.h>
#include <sys/ioctl.h>

#include <chrono>

#include "port.hpp"

namespace topos {

namespace {

int console_tone(int fd, unsigned int arg) {
    return ioctl(fd, KDMKTONE, arg);
}

// Sleeps the whole time: a signal (X.Org's scheduler sends one every few
// milliseconds) cuts a sleep short, and it goes on until the same deadline.
void sleep_us(unsigned int us) {
    wait_readable(-1, Clock::now() + std::chrono::microseconds(us));
}

std::uint32_t steady_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

Seams default_seams() {
    return Seams{"/dev/console", console_tone, sleep_us, steady_ms};
}

Seams seams = default_seams();

}  // namespace topos
