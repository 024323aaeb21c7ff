/*
 * Turns the switch-on into values: switch_on_steps expands each of the two commands into lead,
 * pause, send and reply-wait steps, exactly filling the eight slots, and ReplyScanner holds one
 * reply header between pushes until the next byte gives its code.
 */
#include "switch_on.hpp"

namespace topos::type1 {

std::array<Step, kSwitchOnSteps> switch_on_steps(std::uint8_t interval) {
    using K = Step::Kind;
    std::array<Step, kSwitchOnSteps> steps{};
    std::size_t at = 0;
    auto send = [&](Command command, std::array<std::uint8_t, 2> bytes, std::uint8_t size) {
        for (K kind : {K::Lead, K::Pause, K::Send, K::Reply}) {
            const std::uint32_t ms = kind == K::Pause   ? kCommandPauseMs
                                     : kind == K::Reply ? kReplyWaitMs
                                                        : 0;
            steps[at++] = Step{kind, command, bytes, size, ms};
        }
    };
    send(Command::ColdReset, {kColdReset, 0}, 1);
    send(Command::DetectionInterval, {kDetectionInterval, interval}, 2);
    return steps;
}

std::optional<Reply> ReplyScanner::push(std::uint8_t byte) {
    if (header_ != 0) {
        const Reply reply{header_, byte};
        header_ = 0;
        return reply;
    }
    // Report headers and stray bytes leave the scanner unarmed and are passed over.
    if ((byte & kHeaderBit) != 0 && (byte & kReplyMask) != 0)
        header_ = byte;
    return std::nullopt;
}

}  // namespace topos::type1
