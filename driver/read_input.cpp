// Reading the panel: at most one report per call, turned into events.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "dori.h"
#include "driver.hpp"
#include "packet_state.hpp"
#include "port.hpp"
#include "protocol.hpp"
#include "seams.hpp"
#include "sysio.hpp"

namespace topos {

namespace {

// Gives the port up: a port that failed or ended stays readable and would be
// read in a busy loop, so it leaves the input loop at once, and the button
// it holds is let go.
void give_up_port(LocalDevicePtr local, TOPOSDeviceRec &rec) {
    ErrorF("TOPOS: reading the panel port failed (%s); the port is no longer read\n",
           errno != 0 ? std::strerror(errno) : "hung up or at its end");
    RemoveEnabledDevice(local->fd);
    release_held_button(local, rec);
}

// Reads up to `want` bytes into `buf`: the count, 0 when nothing is
// waiting, -1 when the port was given up.
ssize_t read_some(LocalDevicePtr local, TOPOSDeviceRec &rec, std::uint8_t *buf, std::size_t want) {
    const ssize_t n = read_port(local->fd, std::span(buf, want));
    if (n < 0)
        give_up_port(local, rec);
    return n;
}

// Frames the next type-1 report with one read: a whole report's length
// when no packet is in progress (a line in step brings exactly one), else
// what the packet in progress still lacks, so that the read never takes
// bytes of a report after it. Replies among them post nothing; bytes of a
// packet that is not complete yet stay in the framer for the next call.
std::optional<type1::Packet> get_type1_packet(LocalDevicePtr local, TOPOSDeviceRec &rec,
                                              type1::Framer &framer) {
    if (debug_level > 3)
        ErrorF("Entering xf86FTGetPacket\n");
    std::array<std::uint8_t, type1::kMaxPacket> buf{};
    const std::size_t want = framer.idle() ? type1::kMaxPacket : framer.wanted();
    const ssize_t n = read_some(local, rec, buf.data(), want);
    std::optional<type1::Packet> report;
    for (ssize_t i = 0; i < n; ++i)
        if (auto p = framer.push(buf[i]); p && !p->is_reply())
            report = p;
    return report;
}

// Reads until a report is whole or the line has nothing more, a few reads
// at most (a burst of stray bytes must not hold the host; it calls again
// while the port stays readable). A line found with nothing more is quiet
// from then on, as far as this reader can tell: the host is asked to come
// back once a partial report has been left unfinished for too long.
std::optional<type0::Framer::Bytes> get_type0_report(LocalDevicePtr local, TOPOSDeviceRec &rec,
                                                     type0::Framer &framer) {
    constexpr int kMaxReads = 4;
    for (int reads = 0; reads < kMaxReads; ++reads) {
        // No more than the report in progress lacks: a report can only end
        // at the last byte read.
        std::array<std::uint8_t, type0::kReportLen> buf{};
        const std::size_t want = framer.wanted();
        const ssize_t n = read_some(local, rec, buf.data(), want);
        if (n < 0)
            return std::nullopt;
        if (const auto report = framer.feed(std::span(buf).first(static_cast<std::size_t>(n))))
            return report;
        if (static_cast<std::size_t>(n) < want) {
            if (const std::uint32_t look_again_ms = framer.quiet(seams.now_ms()))
                xf86InputWakeUp(local, look_again_ms * 1000UL);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The click of a type-1 press: a tone on the console, and the panel rests
// as long (the tone runs in the kernel; nothing else waits for it).
void click(LocalDevicePtr local, const TOPOSDeviceRec &rec) {
    const char *path = seams.console_path;
    tovan::UniqueFd console(
        tovan::retry_eintr([&] { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!console.valid())
        return;  // no console, no click
    const unsigned length = static_cast<unsigned>(rec.beep_length) & 0xFFFF;
    const unsigned frequency = static_cast<unsigned>(rec.beep_frequency) & 0xFFFF;
    seams.tone(console.get(), length << 16 | frequency);
    console.reset();
    xf86InputRest(local, length * 1000UL);
}

void explain_type0(LocalDevicePtr local, TOPOSDeviceRec &rec, const type0::Framer::Bytes &bytes) {
    const auto report = type0::decode_report(bytes);
    if (!report)
        return;
    DeviceIntPtr dev = local->dev;
    PacketState &state = packet_state(rec);
    xf86PostMotionEvent(dev, TRUE, 0, 2, report->x, report->y);
    switch (report->status) {
        case type0::Status::Touch:
            if (rec.press_count == 0) {
                xf86PostButtonEvent(dev, TRUE, 1, TRUE, 0, 2, report->x, report->y);
                state.held = 1;
            }
            if (rec.press_count < INT_MAX)
                ++rec.press_count;
            break;
        case type0::Status::Release:
            xf86PostButtonEvent(dev, TRUE, 1, FALSE, 0, 2, report->x, report->y);
            rec.press_count = 0;
            state.held = 0;
            break;
        case type0::Status::Position: break;
    }
}

void explain_type1(LocalDevicePtr local, TOPOSDeviceRec &rec, const type1::Packet &packet) {
    auto report = type1::decode_report(packet);
    if (report.x > type1::kMaxCoordinate)
        report.x = 0;
    if (report.y > type1::kMaxCoordinate)
        report.y = 0;
    DeviceIntPtr dev = local->dev;
    PacketState &state = packet_state(rec);
    xf86PostMotionEvent(dev, TRUE, 0, 2, report.x, report.y);
    if (debug_level > 3)
        ErrorF("TOPOS: mbex: %s\n", rec.dori != nullptr ? "bridge open" : "no bridge");

    switch (report.status) {
        case type1::Status::Press: {
            // The lift of the last press was lost: let go of its button
            // first, or it stays down.
            if (state.held != 0)
                xf86PostButtonEvent(dev, FALSE, state.held, FALSE, 0, 0);
            int button = rec.dori != nullptr ? dori_get_status(rec.dori) + 1 : 1;
            if (button < 1 || button > 3)
                button = 1;  // a bridge byte out of range is no choice
            rec.button = button;
            state.held = static_cast<std::uint8_t>(button);
            xf86PostButtonEvent(dev, FALSE, button, TRUE, 0, 0);
            if (rec.beep)
                click(local, rec);
            if (debug_level > 1)
                ErrorF("PRESS\n");
            break;
        }
        case type1::Status::Release:
            xf86PostButtonEvent(dev, FALSE, rec.button, FALSE, 0, 0);
            rec.button = 1;
            state.held = 0;
            if (debug_level > 1)
                ErrorF("RELEASE\n");
            break;
        case type1::Status::Position: break;
    }
}

}  // namespace

void release_held_button(LocalDevicePtr local, TOPOSDeviceRec &rec) {
    rec.press_count = 0;
    rec.button = 1;
    if (rec.packet == nullptr)
        return;
    PacketState &state = packet_state(rec);
    if (state.held != 0 && local->dev != nullptr)
        xf86PostButtonEvent(local->dev, FALSE, state.held, FALSE, 0, 0);
    state.held = 0;
}

void ReadInput(LocalDevicePtr local) {
    TOPOSDeviceRec *rec = record_of(local);
    if (rec == nullptr || rec->packet == nullptr || local->fd < 0)
        return;
    if (rec->panel_type != 0 && rec->panel_type != 1)
        return;
    if (debug_level > 3) {
        ErrorF("Entering ReadInput\n");
        ErrorF("TOPOS: Entering xf86TOPOSGetPacket\n");
    }
    PacketState &state = packet_state(*rec);
    if (rec->panel_type == 0) {
        const auto report = get_type0_report(local, *rec, framer_of<type0::Framer>(state));
        if (!report)
            return;
        if (debug_level > 3)
            ErrorF("TOPOS: Entering xf86TOPOSExplanate\n");
        explain_type0(local, *rec, *report);
        return;
    }
    // A reply that arrives here answers no command of ours: it is no touch.
    const auto packet = get_type1_packet(local, *rec, framer_of<type1::Framer>(state));
    if (!packet)
        return;
    if (debug_level > 3)
        ErrorF("TOPOS: Entering xf86TOPOSExplanate\n");
    explain_type1(local, *rec, *packet);
}

}  // namespace topos
