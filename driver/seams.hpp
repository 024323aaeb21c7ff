// The driver's few ties to the machine that tests replace: the console that
// sounds the click, and the clock.
#pragma once

#include <cstdint>

namespace topos {

struct Seams {
    const char *console_path;
    // Issues the console tone request (KDMKTONE) with its argument.
    int (*tone)(int console_fd, unsigned int arg);
    // A millisecond clock that only goes forward (it may wrap).
    std::uint32_t (*now_ms)();
};

// The seams in force; default_seams() gives the real ones.
extern Seams seams;
Seams default_seams();

}  // namespace topos
