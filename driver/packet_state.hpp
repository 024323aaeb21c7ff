// What a device keeps in its packet buffer between two reads: the bytes of a
// report that has not arrived whole yet, and the button it holds down. Until
// the port is read, a type-1 panel's switch-on keeps there where it stands.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <type_traits>
#include <variant>

#include "protocol.hpp"
#include "record.hpp"
#include "switch_on.hpp"
#include "xf86host.h"

namespace topos {

// Where a switch-on stands (see type1::switch_on_steps).
struct Switching {
    std::uint8_t step = 0;                   // the step in progress
    bool waiting = false;                    // its wait has begun, until `until_ms`
    bool read = false;                       // its wait for a reply has read the port
    std::array<std::uint8_t, 4> until_ms{};  // seams.now_ms() at the wait's end
    type1::ReplyScanner scanner;
};

struct PacketState {
    // The framer of the panel's reports; a switch-on before the first.
    std::variant<type1::Framer, type0::Framer, Switching> framer;
    // The button the panel holds down on the display, 0 for none: a lift
    // lost on the line must not leave it down when the next press or the
    // port's end comes.
    std::uint8_t held = 0;
};
static_assert(sizeof(PacketState) <= kPacketBufferSize);
static_assert(std::is_trivially_copyable_v<PacketState>);
static_assert(alignof(PacketState) == 1);

// Starts the buffer afresh: no partial report, no button held.
inline void reset_packet_state(TOPOSDeviceRec &rec) {
    new (rec.packet) PacketState{};
}

inline PacketState &packet_state(TOPOSDeviceRec &rec) {
    return *std::launder(reinterpret_cast<PacketState *>(rec.packet));
}

// The framer of a panel type, started afresh if the buffer held the other's.
template <typename Framer>
Framer &framer_of(PacketState &state) {
    if (auto *framer = std::get_if<Framer>(&state.framer))
        return *framer;
    return state.framer.emplace<Framer>();
}

// Lets go of the button the device holds, as a lift would, and forgets the
// touch in progress: the port is gone or switched off, and no lift will
// come from it.
void release_held_button(LocalDevicePtr local, TOPOSDeviceRec &rec);

}  // namespace topos
