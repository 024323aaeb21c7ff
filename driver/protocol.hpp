// The panel's serial protocol, as pure functions over bytes.
//
// Type-1 panel (binary): every packet starts with a header byte, the only
// byte with bit 7 set; a report carries 4 payload bytes, a reply 1.
//
//   header  |1 . r r . s s s|  rr: 00 report, else reply; sss: report status
//                              (0 MAKE press, 1 BODY position, 2 BREAK lift,
//                               3..7 treated as BODY)
//   report  |0 x x x x x x x| x bits 6-0
//           |0 x x x x x x x| x bits 13-7
//           |0 y y y y y y y| y bits 6-0
//           |0 y y y y y y y| y bits 13-7
//   reply   |c c c c c c c c| reply code
//
// Type-0 panel (ASCII): 10-byte reports with no start marker.
//
//   byte  0   1 2 3 4   5   6 7 8 9
//        |st| x x x x |sep| y y y y |   x, y: decimal digits
//   st & 0x52 == 0: no report; st & 0x04: touch; else st & 0x02: release;
//   else a position only
//
// Digits satisfy st & 0x52 too ('0' is 0x30), so without a marker a reader
// that starts mid-report would stay out of step for good. The framer keeps
// step by what a report may hold: it starts only at a status byte that no
// number's text holds, and drops a start whose fields turn out not to be
// numbers, or that the line left unfinished for longer than a report takes.
// Unfinished means the line was seen quiet: the bytes a read finds waiting
// count as arriving in time however late the reader came for them, since a
// busy reader cannot tell when they came.
//
// Commands to a type-1 panel: the lead byte 0xFF alone, a pause, then the
// command bytes in one write: 0x81 cold reset; 0x8B n detection interval of
// 5 * n ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace topos {

namespace type1 {

inline constexpr std::uint8_t kHeaderBit = 0x80;
inline constexpr std::uint8_t kReplyMask = 0x30;  // header bits 5-4
inline constexpr std::uint8_t kStatusMask = 0x07;
inline constexpr std::size_t kReportPayload = 4;
inline constexpr std::size_t kReplyPayload = 1;
inline constexpr std::size_t kMaxPacket = 1 + kReportPayload;
inline constexpr int kMaxCoordinate = 4095;  // larger raw values count as 0

inline constexpr std::uint8_t kCommandLead = 0xFF;
inline constexpr std::uint8_t kColdReset = 0x81;
inline constexpr std::uint8_t kDetectionInterval = 0x8B;

enum class Status { Press, Position, Release };

struct Packet {
    std::array<std::uint8_t, kMaxPacket> bytes{};
    std::size_t size = 0;  // header included

    std::uint8_t header() const { return bytes[0]; }
    bool is_reply() const { return (bytes[0] & kReplyMask) != 0; }
    bool operator==(const Packet &) const = default;
};

struct Report {
    int x = 0;  // raw, 14 bits
    int y = 0;
    Status status = Status::Position;
    bool operator==(const Report &) const = default;
};

// Payload length that follows a header byte.
constexpr std::size_t payload_length(std::uint8_t header) {
    return (header & kReplyMask) != 0 ? kReplyPayload : kReportPayload;
}

// Frames type-1 packets from a byte stream fed one byte at a time. Bytes
// without bit 7 outside a packet are dropped; a header byte inside a packet
// drops the unfinished packet and starts a new one. Small and trivially
// copyable, so that it can live in a device's packet buffer.
class Framer {
public:
    // Feeds one byte; returns the packet when this byte completes one.
    std::optional<Packet> push(std::uint8_t byte);
    // Bytes still missing from the packet in progress; 1 (the header) when
    // no packet is in progress.
    std::size_t wanted() const;
    bool idle() const { return len_ == 0; }

private:
    std::array<std::uint8_t, kMaxPacket> buf_{};
    std::uint8_t len_ = 0;  // bytes held, 0 = waiting for a header
};

// Decodes a report packet (header and 4 payload bytes).
Report decode_report(const Packet &packet);

// Status of a report header: 0 press, 2 release, anything else a position.
constexpr Status status_of(std::uint8_t header) {
    switch (header & kStatusMask) {
        case 0: return Status::Press;
        case 2: return Status::Release;
        default: return Status::Position;
    }
}

// Reply codes 1, 10, 11, 12 and 14 to 18 are panel errors; every other code
// is a plain return code.
constexpr bool is_error_reply(std::uint8_t code) {
    return code == 1 || (code >= 10 && code <= 18 && code != 13);
}

}  // namespace type1

namespace type0 {

inline constexpr std::size_t kReportLen = 10;
inline constexpr std::uint8_t kValidMask = 0x52;
inline constexpr std::uint8_t kTouchBit = 0x04;
inline constexpr std::uint8_t kReleaseBit = 0x02;

// A partial report is dropped once the line has been seen quiet for longer
// than this: at 9600 baud a whole report takes 10.4 ms, and a panel sends
// its bytes back to back.
inline constexpr std::uint32_t kIdleResetMs = 50;

// Position: a valid report that is neither touch nor release (0x40, 0x10).
enum class Status { Touch, Release, Position };

// A blank as the base-10 conversion skips it before a number.
constexpr bool is_blank(std::uint8_t b) {
    return b == ' ' || (b >= '\t' && b <= '\r');
}

// A byte that the text of a decimal number may hold: a blank, a sign or a
// digit.
constexpr bool is_number_byte(std::uint8_t b) {
    return is_blank(b) || b == '+' || b == '-' || (b >= '0' && b <= '9');
}

// A byte that can start a report: a valid status that no number holds.
constexpr bool is_status_byte(std::uint8_t b) {
    return (b & kValidMask) != 0 && !is_number_byte(b);
}

struct Report {
    int x = 0;
    int y = 0;
    Status status = Status::Touch;
    bool operator==(const Report &) const = default;
};

// Collects type-0 reports: a status byte, then two fields that read as
// decimal numbers (blanks, an optional sign, at least one digit) around a
// separator of any value. Bytes that cannot belong to such a report are
// dropped, and the framer starts again at the next status byte among them.
// Small and trivially copyable, so that it can live in a device's packet
// buffer.
class Framer {
public:
    using Bytes = std::array<std::uint8_t, kReportLen>;
    // Feeds bytes that a read found waiting, no more than wanted(): a
    // report can only end at the last. Returns the report they completed.
    std::optional<Bytes> feed(std::span<const std::uint8_t> bytes);
    // A read at `now_ms` (any millisecond clock that wraps) found no byte
    // waiting. A partial report is dropped when the line has been seen quiet
    // since an earlier such read for longer than kIdleResetMs. Answers in
    // how many milliseconds to look again for that, 0 when nothing waits on
    // it.
    std::uint32_t quiet(std::uint32_t now_ms);
    std::size_t wanted() const { return kReportLen - len_; }

private:
    enum Field : std::uint8_t { kBlanks, kSign, kDigits };

    bool take(std::uint8_t byte, std::size_t &len, Field &field);
    void start_again(std::size_t &len, Field &field);

    Bytes buf_{};
    std::uint8_t len_ = 0;
    Field field_ = kBlanks;  // where the current field is
    bool quiet_ = false;     // no byte came since the line was seen quiet
    std::array<std::uint8_t, 4> quiet_since_ms_{};
};

// Decodes 10 report bytes; nothing when the status byte marks no report.
std::optional<Report> decode_report(std::span<const std::uint8_t, kReportLen> bytes);

}  // namespace type0

}  // namespace topos
