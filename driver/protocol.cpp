#include "protocol.hpp"

#include <algorithm>
#include <cstring>

namespace topos {

namespace type1 {

std::optional<Packet> Framer::push(std::uint8_t byte) {
    if ((byte & kHeaderBit) != 0) {
        buf_[0] = byte;
        len_ = 1;
    } else if (len_ == 0) {
        return std::nullopt;  // payload byte without a header: dropped
    } else {
        buf_[len_++] = byte;
    }
    const std::size_t size = 1 + payload_length(buf_[0]);
    if (len_ < size)
        return std::nullopt;
    Packet packet;
    packet.size = size;
    for (std::size_t i = 0; i < size; ++i)
        packet.bytes[i] = buf_[i];
    len_ = 0;
    return packet;
}

std::size_t Framer::wanted() const {
    if (len_ == 0)
        return 1;
    return 1 + payload_length(buf_[0]) - len_;
}

Report decode_report(const Packet &packet) {
    const auto &b = packet.bytes;
    return Report{.x = b[1] | (b[2] << 7), .y = b[3] | (b[4] << 7), .status = status_of(b[0])};
}

}  // namespace type1

namespace type0 {

namespace {

constexpr std::size_t kSeparator = 5;
constexpr std::size_t kFieldLen = 4;

constexpr bool is_digit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

// A whole report whose fields are digits only, as a panel sends them.
bool is_plain_report(std::span<const std::uint8_t, kReportLen> r) {
    return is_status_byte(r[0]) && is_digit(r[1]) && is_digit(r[2]) && is_digit(r[3]) &&
           is_digit(r[4]) && is_digit(r[6]) && is_digit(r[7]) && is_digit(r[8]) && is_digit(r[9]);
}

}  // namespace

std::optional<Framer::Bytes> Framer::feed(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty())
        quiet_ = false;
    // The state in locals while the bytes go by: stores into the byte
    // buffer could otherwise change it, for all the compiler knows.
    // The usual case, a plain report from its first byte, at once.
    if (len_ == 0 && bytes.size() >= kReportLen && is_plain_report(bytes.first<kReportLen>())) {
        std::copy_n(bytes.begin(), kReportLen, buf_.begin());
        return buf_;
    }
    std::size_t len = len_;
    Field field = field_;
    std::optional<Bytes> report;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (take(bytes[i], len, field)) {
            report = buf_;
            break;
        }
    }
    len_ = static_cast<std::uint8_t>(len);
    field_ = field;
    return report;
}

std::uint32_t Framer::quiet(std::uint32_t now_ms) {
    if (len_ == 0) {
        quiet_ = false;
        return 0;  // between reports a quiet line is the usual
    }
    std::uint32_t since = now_ms;
    if (quiet_)
        std::memcpy(&since, quiet_since_ms_.data(), sizeof since);
    else
        std::memcpy(quiet_since_ms_.data(), &now_ms, sizeof now_ms);
    quiet_ = true;
    const std::uint32_t quiet_for = now_ms - since;
    if (quiet_for > kIdleResetMs) {
        len_ = 0;  // the rest of that report is never coming
        quiet_ = false;
        return 0;
    }
    return kIdleResetMs + 1 - quiet_for;
}

// Takes one byte into a report of `len` bytes whose current field is at
// `field`; true when the byte completes the report (then in buf_).
bool Framer::take(std::uint8_t byte, std::size_t &len, Field &field) {
    if (len == 0) {
        if (is_status_byte(byte))
            buf_[len++] = byte;
        return false;
    }
    const std::size_t at = len;
    buf_[len++] = byte;
    if (at != kSeparator) {
        // A field holds the text of a decimal number: blanks, then an
        // optional sign, then digits, and a digit by the field's end.
        if (at == 1 || at == kSeparator + 1)
            field = kBlanks;
        bool fits = true;
        if (is_digit(byte))
            field = kDigits;
        else if ((byte == '+' || byte == '-') && field == kBlanks)
            field = kSign;
        else if (!(is_blank(byte) && field == kBlanks))
            fits = false;
        if (at == kFieldLen || at == kSeparator + kFieldLen)
            fits = fits && field == kDigits;
        if (!fits) {
            start_again(len, field);
            return false;
        }
    }
    if (len < kReportLen)
        return false;
    len = 0;
    return true;
}

// Not a report after all: looks for a start among the bytes after the
// status byte. None of them can complete a report here.
void Framer::start_again(std::size_t &len, Field &field) {
    const Bytes rest = buf_;
    const std::size_t count = len;
    len = 0;
    for (std::size_t i = 1; i < count; ++i)
        take(rest[i], len, field);
}

namespace {

// Base-10 value of a 4-byte field, as the C library's conversion reads it:
// leading blanks and a sign accepted, stops at the first non-digit, 0
// without digits.
int field_value(std::span<const std::uint8_t, kFieldLen> field) {
    std::size_t i = 0;
    while (i < field.size() && is_blank(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    int value = 0;
    for (; i < field.size() && is_digit(field[i]); ++i)
        value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

}  // namespace

std::optional<Report> decode_report(std::span<const std::uint8_t, kReportLen> bytes) {
    const std::uint8_t status = bytes[0];
    if ((status & kValidMask) == 0)
        return std::nullopt;
    Status kind = Status::Position;
    if ((status & kTouchBit) != 0)
        kind = Status::Touch;
    else if ((status & kReleaseBit) != 0)
        kind = Status::Release;
    return Report{.x = field_value(bytes.subspan<1, 4>()),
                  .y = field_value(bytes.subspan<6, 4>()),
                  .status = kind};
}

}  // namespace type0

}  // namespace topos
