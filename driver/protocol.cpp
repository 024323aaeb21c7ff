#include "protocol.hpp"

#include <algorithm>
#include <cstdlib>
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

std::vector<Packet> frame_all(std::span<const std::uint8_t> bytes) {
    Framer framer;
    std::vector<Packet> packets;
    for (std::uint8_t b : bytes)
        if (auto packet = framer.push(b))
            packets.push_back(*packet);
    return packets;
}

Report decode_report(const Packet &packet) {
    const auto &b = packet.bytes;
    return Report{.x = b[1] | (b[2] << 7), .y = b[3] | (b[4] << 7), .status = status_of(b[0])};
}

std::vector<std::uint8_t> command_packet(std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> out(command.size() + 1);
    out[0] = kCommandLead;
    std::copy(command.begin(), command.end(), out.begin() + 1);
    return out;
}

}  // namespace type1

namespace type0 {

namespace {

constexpr std::size_t kSeparator = 5;
constexpr std::size_t kFieldLen = 4;

// Whether the bytes of a field so far can still be, or (when `whole`) are,
// the text of a decimal number: blanks, then an optional sign, then digits.
bool field_fits(std::span<const std::uint8_t> field, bool whole) {
    enum { kBlanks, kSign, kDigits } phase = kBlanks;
    for (std::uint8_t b : field) {
        if (b >= '0' && b <= '9')
            phase = kDigits;
        else if ((b == '+' || b == '-') && phase == kBlanks)
            phase = kSign;
        else if (!(is_blank(b) && phase == kBlanks))
            return false;
    }
    return !whole || phase == kDigits;
}

}  // namespace

std::optional<Framer::Bytes> Framer::push(std::uint8_t byte, std::uint32_t now_ms) {
    std::uint32_t last = 0;
    std::memcpy(&last, last_ms_.data(), sizeof last);
    if (len_ > 0 && now_ms - last > kIdleResetMs)
        len_ = 0;  // the rest of that report is never coming
    std::memcpy(last_ms_.data(), &now_ms, sizeof now_ms);
    return take(byte);
}

std::optional<Framer::Bytes> Framer::take(std::uint8_t byte) {
    if (len_ == 0) {
        if (is_status_byte(byte))
            buf_[len_++] = byte;
        return std::nullopt;
    }
    buf_[len_++] = byte;
    if (!last_field_fits()) {
        // Not a report after all: look for a start among the bytes after
        // this status byte. None of them can complete a report here.
        Bytes rest = buf_;
        const std::size_t count = len_;
        len_ = 0;
        for (std::size_t i = 1; i < count; ++i)
            take(rest[i]);
        return std::nullopt;
    }
    if (len_ < kReportLen)
        return std::nullopt;
    len_ = 0;
    return buf_;
}

// Checks the field that the newest byte belongs to (the separator belongs
// to none).
bool Framer::last_field_fits() const {
    const std::size_t at = len_ - 1;
    if (at == kSeparator)
        return true;
    const std::size_t start = at < kSeparator ? 1 : kSeparator + 1;
    const std::span<const std::uint8_t> field(buf_.data() + start, at - start + 1);
    return field_fits(field, field.size() == kFieldLen);
}

namespace {

// Base-10 value of a 4-digit field, as the C library reads it: leading blanks
// and a sign accepted, stops at the first non-digit, 0 without digits.
int field_value(std::span<const std::uint8_t, 4> field) {
    char text[5] = {};
    for (std::size_t i = 0; i < field.size(); ++i)
        text[i] = static_cast<char>(field[i]);
    return static_cast<int>(std::strtol(text, nullptr, 10));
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
