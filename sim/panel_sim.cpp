/*
 * Simulates the panel's end of a serial line on a pseudo-terminal. The constructor opens the
 * master, keeps the slave open in raw mode, optionally links its path, and starts a thread running
 * serve. That thread polls the master and a wake pipe, logs each byte it receives with its arrival
 * time under mutex_, and passes it to on_byte, which may write the configured reply and counts
 * commands. Other threads send reports through send and write_all, which write_mutex_ serialises,
 * and wait on changed_ for the command count. hang_up stops the thread through the pipe before it
 * closes the descriptors.
 */
#include "panel_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace tovan::sim {

namespace {

// It reads errno as the exception is built, so it must come right after the call that failed.
[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Sleeps until an absolute time on the steady clock.
void sleep_until(Clock::time_point when) {
    // The deadline goes to clock_nanosleep as an absolute CLOCK_MONOTONIC time, so the steady
    // clock's count since its epoch is used as that time; for example 5'250'000'000 ns becomes {5,
    // 250000000}.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                static_cast<long>(ns.count() % 1000000000)};
    // clock_nanosleep returns its error number instead of setting errno. With TIMER_ABSTIME a
    // retry after EINTR keeps the same deadline, so an interruption does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

// Type 0 is ten ASCII characters: a status letter, then two four-digit coordinates with a comma
// between them. Type 1 is five bytes: a status byte with its high bit set, then x and y, each as
// two 7-bit halves with the low half first. For x = 300 that gives 0x2C (300 & 0x7F) and then 0x02
// (300 >> 7).
std::vector<std::uint8_t> report(int panel_type, Touch touch, int x, int y) {
    if (panel_type == 0) {
        // Status 'T' (0x54) while touching, 'R' (0x52) at the release.
        char text[16];
        // % 10000 keeps each value to four digits; x = 12345 is written as 2345.
        std::snprintf(text, sizeof text, "%c%04d,%04d", touch == Touch::Up ? 'R' : 'T', x % 10000,
                      y % 10000);
        // Only the ten report characters are sent, not the terminating null.
        return std::vector<std::uint8_t>(text, text + 10);
    }
    // Down, Move and Up become the status bytes 0x80, 0x81 and 0x82 once 0x80 is ORed in.
    const std::uint8_t status = touch == Touch::Down ? 0 : touch == Touch::Move ? 1 : 2;
    // Each coordinate keeps 14 bits. For y = 1000 the bytes are 0x68 and 0x07.
    return {static_cast<std::uint8_t>(0x80 | status), static_cast<std::uint8_t>(x & 0x7F),
            static_cast<std::uint8_t>((x >> 7) & 0x7F), static_cast<std::uint8_t>(y & 0x7F),
            static_cast<std::uint8_t>((y >> 7) & 0x7F)};
}

Panel::Panel(Options options) : options_(std::move(options)) {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid())
        fail("posix_openpt");
    if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0)
        fail("unlockpt");
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0)
        fail("ptsname");
    path_ = name;

    // A serial line carries bytes as they are: no echo, no line editing.
    slave_keep_.reset(retry_eintr([&] { return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!slave_keep_.valid())
        fail("open pty slave");
    // The slave goes raw through the panel's own descriptor. A host that opens the path later may
    // change these settings, and line_settings reads them back.
    termios t{};
    tcgetattr(slave_keep_.get(), &t);
    cfmakeraw(&t);
    tcsetattr(slave_keep_.get(), TCSANOW, &t);

    // The wake pipe is how hang_up ends serve's poll, which otherwise waits with no time limit.
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        fail("pipe2");
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);

    // Any existing file at the link path is removed first, so that symlink can take its place.
    if (!options_.link.empty()) {
        ::unlink(options_.link.c_str());
        if (::symlink(path_.c_str(), options_.link.c_str()) != 0)
            fail("symlink");
    }
    // The thread starts last, so that a throw above leaves no running thread behind. serve also
    // needs every descriptor already open.
    thread_ = std::thread([this] { serve(); });
}

Panel::~Panel() {
    hang_up();
    if (!options_.link.empty())
        ::unlink(options_.link.c_str());
}

// The thread is joined before any descriptor closes, so serve never polls or reads a closed
// descriptor. Taking write_mutex_ waits for a write in progress. Setting hung_up_ and notifying
// ends any wait in wait_commands. A second call finds the thread already joined and only resets
// the descriptors again.
void Panel::hang_up() {
    if (thread_.joinable()) {
        const char stop = 1;
        retry_eintr([&] { return ::write(wake_write_.get(), &stop, 1); });
        thread_.join();
    }
    std::lock_guard write_lock(write_mutex_);
    std::lock_guard lock(mutex_);
    master_.reset();
    slave_keep_.reset();
    hung_up_ = true;
    changed_.notify_all();
}

bool Panel::hung_up() const {
    std::lock_guard lock(mutex_);
    return hung_up_;
}

void Panel::serve() {
    for (;;) {
        pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0)
            return;
        if (fds[1].revents != 0)
            return;
        // The master signalled something other than data. Polling it again at once would return
        // the same event in a tight loop, so a 20 ms poll on the wake pipe alone spaces the
        // retries and still ends promptly at a stop.
        if ((fds[0].revents & POLLIN) == 0) {
            // No host has the line open: nothing to read until one does.
            if (retry_eintr([&] { return ::poll(&fds[1], 1, 20); }) > 0)
                return;
            continue;
        }
        std::uint8_t buf[256];
        const ssize_t n = retry_eintr([&] { return ::read(master_.get(), buf, sizeof buf); });
        // A read of zero bytes or a failed read is skipped, and the next poll decides what
        // follows.
        if (n <= 0)
            continue;
        // Every byte from one read shares one time stamp, taken after the read returned.
        const auto now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            {
                // Each byte is logged before on_byte sees it, so received() holds every byte that
                // has been counted as part of a command.
                std::lock_guard lock(mutex_);
                received_.push_back({buf[i], now});
            }
            on_byte(buf[i]);
        }
    }
}

// A command starts with 0xFF. After 0xFF, the byte 0x8B takes one argument byte, and the command
// ends with that argument. Any other byte after 0xFF is a one-byte command and is answered at
// once. A repeated 0xFF leaves the parser waiting for the command byte. For example, FF 01 gives
// one answer, FF FF 01 gives one answer, and FF 8B 05 gives one answer, at the 05. Bytes outside a
// command are ignored.
void Panel::on_byte(std::uint8_t byte) {
    bool answer = false;
    switch (parse_state_) {
        case 0:
            if (byte == 0xFF)
                parse_state_ = 1;
            break;
        case 1:
            if (byte == 0x8B) {
                parse_state_ = 2;
            } else {
                parse_state_ = byte == 0xFF ? 1 : 0;
                answer = byte != 0xFF;
            }
            break;
        default:
            parse_state_ = 0;
            answer = true;
            break;
    }
    if (!answer)
        return;
    // Only type 1 replies, but commands are counted for both types. The reply is written on the
    // serve thread, so reply_delay also holds back the reading of later bytes.
    if (options_.panel_type == 1 && !options_.reply.empty()) {
        if (options_.reply_delay.count() > 0)
            std::this_thread::sleep_for(options_.reply_delay);
        write_all(options_.reply);
    }
    std::lock_guard lock(mutex_);
    ++commands_;
    changed_.notify_all();
}

// A short write continues from done. The loop stops on a failed or zero-length write, or once
// hang_up has reset master_; that check is made under the same write_mutex_ that hang_up holds
// while resetting.
void Panel::write_all(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (done < bytes.size() && master_.valid()) {
        const ssize_t n = retry_eintr(
            [&] { return ::write(master_.get(), bytes.data() + done, bytes.size() - done); });
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// At 9600 baud per_byte is 10'000'000'000 / 9600 = 1'041'666 ns. Each byte's deadline is the
// previous deadline plus per_byte, on an absolute schedule, so a late wake-up shortens the next
// wait instead of accumulating drift. The first byte therefore leaves one byte-time after began.
// After a gap the schedule restarts from the current time. A cut beyond the size is clamped, and a
// cut at or before the previous one yields an empty part, but its gap is still taken.
Clock::duration Panel::send(std::span<const std::uint8_t> bytes, std::span<const std::size_t> cuts,
                            std::chrono::milliseconds gap) {
    // One byte on the line is 10 bits: start, 8 data, stop.
    const auto per_byte = options_.baud > 0
                              ? std::chrono::nanoseconds(10'000'000'000LL / options_.baud)
                              : std::chrono::nanoseconds(0);
    const auto began = Clock::now();
    auto next = began;
    std::size_t start = 0;
    auto write_part = [&](std::size_t end) {
        if (end <= start)
            return;
        if (per_byte.count() == 0) {
            write_all(bytes.subspan(start, end - start));
        } else {
            for (std::size_t i = start; i < end; ++i) {
                next += per_byte;
                sleep_until(next);
                write_all(bytes.subspan(i, 1));
            }
        }
        start = end;
    };
    for (std::size_t cut : cuts) {
        write_part(std::min(cut, bytes.size()));
        if (gap.count() > 0) {
            std::this_thread::sleep_for(gap);
            next = Clock::now();
        }
    }
    write_part(bytes.size());
    return Clock::now() - began;
}

termios Panel::line_settings() const {
    termios t{};
    tcgetattr(slave_keep_.get(), &t);
    return t;
}

// It returns a copy made under the lock, so the caller needs no lock.
std::vector<Received> Panel::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

int Panel::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// wait_for returns the predicate's value. A hang-up ends the wait early, and the second test then
// makes the result false unless enough commands had already arrived.
bool Panel::wait_commands(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return commands_ >= count || hung_up_; }) &&
           commands_ >= count;
}

}  // namespace tovan::sim
