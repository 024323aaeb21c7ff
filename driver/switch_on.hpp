// The switch-on of a type-1 panel, as the steps that put it on the wire:
// pure values, carried out by the device control (control.cpp), which
// leaves the waits to its host where the host keeps time for it.
//
// Each command travels as the lead byte alone, a pause, the command bytes
// in one write, then a wait for the panel's reply:
//
//   |FF|  100 ms  |81|      reply within 200 ms    cold reset
//   |FF|  100 ms  |8B|n|    reply within 200 ms    detection interval, 5 * n ms
//
// A reply is a header with the reply bits (0x30) set and a code byte; a
// finger on the panel sends reports meanwhile, and a line may carry stray
// bytes: both are passed over. No reply within the wait counts as an
// answer all the same.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol.hpp"

namespace topos::type1 {

inline constexpr std::uint32_t kCommandPauseMs = 100;
inline constexpr std::uint32_t kReplyWaitMs = 200;

enum class Command : std::uint8_t { ColdReset, DetectionInterval };

// A cold reset that fails ends the switch-on; a detection interval that
// fails leaves the panel at its own interval, and the switch-on succeeds.
constexpr bool must_succeed(Command command) {
    return command == Command::ColdReset;
}

struct Step {
    enum class Kind : std::uint8_t {
        Lead,   // write the lead byte
        Pause,  // wait `ms`
        Send,   // write `bytes`, all in one write
        Reply,  // wait for the reply, `ms` at most
    };
    Kind kind;
    Command command;                      // the command the step sends
    std::array<std::uint8_t, 2> bytes{};  // the command's bytes
    std::uint8_t size = 0;
    std::uint32_t ms = 0;

    bool operator==(const Step &) const = default;
};

inline constexpr std::size_t kSwitchOnSteps = 8;

// The steps of a switch-on that sets the detection interval code
// `interval`, in order.
std::array<Step, kSwitchOnSteps> switch_on_steps(std::uint8_t interval);

struct Reply {
    std::uint8_t header = 0;
    std::uint8_t code = 0;
    bool operator==(const Reply &) const = default;
};

// Finds the reply among the bytes that come back, fed one at a time: the
// byte after a reply header is its code, whatever its bit 7. Small and
// trivially copyable, so that it can wait in a device's packet buffer.
class ReplyScanner {
public:
    std::optional<Reply> push(std::uint8_t byte);

private:
    std::uint8_t header_ = 0;  // the reply header seen, 0 for none
};

}  // namespace topos::type1
