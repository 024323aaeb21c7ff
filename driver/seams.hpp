// The driver's few ties to the machine that tests replace: the console that
// sounds the click, and the pauses.
#pragma once

namespace topos {

struct Seams {
    const char *console_path;
    // Issues the console tone request (KDMKTONE) with its argument.
    int (*tone)(int console_fd, unsigned int arg);
    // Sleeps for the given microseconds.
    void (*pause_us)(unsigned int microseconds);
};

// The seams in force; default_seams() gives the real ones.
extern Seams seams;
Seams default_seams();

}  // namespace topos
