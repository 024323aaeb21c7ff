// A simulated TOVAN POS touch panel on the far end of a pseudo-terminal.
//
// The driver (or the calibration tool) opens the slave side as it would open
// the panel's serial port. The simulator answers type-1 commands from a
// thread of its own, records what it received and when, and sends reports
// on request, paced like the real 9600-baud line or as fast as possible.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sysio.hpp"

namespace tovan::sim {

using Clock = std::chrono::steady_clock;

struct Options {
    int panel_type = 1;
    // The reply to every command; empty: the panel stays silent.
    std::vector<std::uint8_t> reply = {0x90, 0x00};
    std::chrono::milliseconds reply_delay{0};
    // Line speed for pacing; 0 sends as fast as possible.
    int baud = 9600;
    // A symbolic link made to the slave's path, removed at the end.
    std::string link;
};

// One byte the panel received, and when.
struct Received {
    std::uint8_t byte;
    Clock::time_point at;
};

enum class Touch { Down, Move, Up };

// The bytes of one report of a panel type.
std::vector<std::uint8_t> report(int panel_type, Touch touch, int x, int y);

class Panel {
public:
    // Opens a pseudo-terminal and starts answering; throws std::system_error
    // when no pseudo-terminal can be had.
    explicit Panel(Options options);
    ~Panel();
    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;

    const std::string &path() const { return path_; }
    const Options &options() const { return options_; }

    // Sends bytes to the host, paced at the line speed. `cuts` are offsets
    // at which the bytes are split into separate writes, with a pause of
    // `gap` between the parts. Answers how long they took on the line, from
    // the first write to the end of the last: on a loaded machine this
    // thread may be held far longer than the pacing asked for.
    Clock::duration send(std::span<const std::uint8_t> bytes,
                         std::span<const std::size_t> cuts = {},
                         std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    void touch(Touch touch, int x, int y) { send(report(options_.panel_type, touch, x, y)); }

    // Everything received so far.
    std::vector<Received> received() const;
    // Commands answered (or, for a silent panel, recognised) so far.
    int commands() const;
    // Waits until `count` commands arrived; false on time-out.
    bool wait_commands(int count, std::chrono::milliseconds limit) const;

    // The port's line settings as the host set them (read through the
    // panel's own descriptor of the port: a host may hold the port
    // exclusively).
    termios line_settings() const;

    // Closes the panel's end, as an unplugged adapter would.
    void hang_up();
    bool hung_up() const;

private:
    void serve();
    void on_byte(std::uint8_t byte);
    void write_all(std::span<const std::uint8_t> bytes);

    Options options_;
    std::string path_;
    UniqueFd master_;
    UniqueFd slave_keep_;  // keeps the line up while the host has it closed
    UniqueFd wake_read_, wake_write_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::mutex write_mutex_;
    std::vector<Received> received_;
    int commands_ = 0;
    bool hung_up_ = false;
    // Command parser: 0 waiting for the lead byte, 1 for the command, 2 for
    // the detection interval's argument.
    int parse_state_ = 0;
    std::thread thread_;
};

}  // namespace tovan::sim
