#include "protocol.hpp"

#include <algorithm>
#include <cstdlib>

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

std::optional<std::array<std::uint8_t, kReportLen>> Framer::push(std::uint8_t byte) {
    buf_[len_++] = byte;
    if (len_ < kReportLen)
        return std::nullopt;
    len_ = 0;
    return buf_;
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
