// The panel's serial port: taken by one reader at a time, and read without
// mistaking an idle line for a line that has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace topos {

using Clock = std::chrono::steady_clock;

// Opens the port read-write and non-blocking, never as the controlling
// terminal (a hang-up of the panel's line must not send the server SIGHUP),
// and takes it for this reader alone: an advisory lock that the driver and
// the calibration tool both take, and TIOCEXCL on a terminal. Answers the
// descriptor, or -1 with errno set; EBUSY when another reader has the port.
int open_port(const char *path);

// Gives the port up and closes it; -1 is ignored.
void close_port(int fd);

// Reads what has arrived, up to buf.size() bytes. Answers the count; 0 when
// nothing has arrived; -1 when the port is done for: a failure (errno set),
// or a hang-up or the end of its input (errno 0), which a port that reads
// nothing although poll finds it readable tells.
ssize_t read_port(int fd, std::span<std::uint8_t> buf);

// Waits until `fd` is readable or the deadline passes: 1, 0 on time-out,
// -1 on failure. A wait interrupted by a signal goes on until the same
// deadline. With `fd` -1 it only waits for the deadline.
int wait_readable(int fd, Clock::time_point deadline);

}  // namespace topos
