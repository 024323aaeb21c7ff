/*
 * Builds the real seams: the console path, a tone sent by the KDMKTONE ioctl, and steady_clock
 * milliseconds.
 */
#include "seams.hpp"

#include <linux/kd.h>
#include <sys/ioctl.h>

#include <chrono>

namespace topos {

namespace {

int console_tone(int fd, unsigned int arg) {
    return ioctl(fd, KDMKTONE, arg);
}

std::uint32_t steady_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Keeping the low 32 bits makes the clock wrap about every 49.7 days.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

Seams default_seams() {
    return Seams{"/dev/console", console_tone, steady_ms};
}

Seams seams = default_seams();

}  // namespace topos
