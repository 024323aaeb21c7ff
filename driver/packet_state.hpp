// What a device keeps in its packet buffer between two reads: the bytes of a
// report that has not arrived whole yet.
#pragma once

#include <new>
#include <type_traits>

#include "protocol.hpp"
#include "record.hpp"

namespace topos {

struct PacketState {
    type1::Framer type1;
    type0::Framer type0;
};
static_assert(sizeof(PacketState) <= kPacketBufferSize);
static_assert(std::is_trivially_copyable_v<PacketState>);
static_assert(alignof(PacketState) == 1);

// Starts the buffer afresh, holding no partial report.
inline void reset_packet_state(TOPOSDeviceRec &rec) {
    new (rec.packet) PacketState{};
}

inline PacketState &packet_state(TOPOSDeviceRec &rec) {
    return *std::launder(reinterpret_cast<PacketState *>(rec.packet));
}

}  // namespace topos
