#include "seams.hpp"

#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace topos {

namespace {

int console_tone(int fd, unsigned int arg) {
    return ioctl(fd, KDMKTONE, arg);
}

void sleep_us(unsigned int us) {
    usleep(us);
}

}  // namespace

Seams default_seams() {
    return Seams{"/dev/console", console_tone, sleep_us};
}

Seams seams = default_seams();

}  // namespace topos
