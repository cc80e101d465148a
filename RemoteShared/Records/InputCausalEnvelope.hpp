#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane {

// One pointer motion step of a causal context.
struct InputMotionSegment {
    std::uint64_t ordinal = 0;
    RemoteAction action;  // "move" or "moveTo"

    Json toJson() const;
    static InputMotionSegment fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const InputMotionSegment&) const = default;
};

// Causal input (control packet field "input"): orders motion from the unordered pointer channel
// against discrete actions on the control channel.
struct InputCausalEnvelope {
    std::int64_t version = 1;
    std::string kind;
    std::string nonce;
    std::string anchor;
    std::uint64_t epoch = 0;
    std::uint64_t applied = 0;
    std::vector<InputMotionSegment> segments;

    static constexpr std::size_t maxSegments = 24;
    static constexpr std::array<std::string_view, 7> kinds{
        "offer", "accept", "anchor", "ack", "motion", "barrier", "rebase"};

    // Exactly 32 bytes of lowercase hexadecimal.
    static bool validID(std::string_view id);

    // Throws RemoteError::invalidMessage(), or a segment action's own validation error.
    void validate() const;

    // All seven keys written and required; decoding checks types only.
    Json toJson() const;
    static InputCausalEnvelope fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const InputCausalEnvelope&) const = default;
};

// The window over accepted motion packet numbers (128 below the newest).
struct InputMotionReplay {
    std::uint64_t newest = 0;
    std::set<std::uint64_t> seen;

    bool accepts(std::uint64_t packet);

    bool operator==(const InputMotionReplay&) const = default;
};

// The highest segment ordinal applied in the current context.
struct InputAppliedLedger {
    std::uint64_t applied = 0;

    // The envelope's segments not yet applied. Throws RemoteError::invalidMessage() for an
    // invalid envelope and RemoteError::stale() when needed motion is neither applied nor carried.
    std::vector<InputMotionSegment> missing(const InputCausalEnvelope& envelope) const;

    bool operator==(const InputAppliedLedger&) const = default;
};

// The sending side's pending motion segments.
struct InputMotionPrefix {
    std::uint64_t next = 0;
    std::vector<InputMotionSegment> segments;
    std::vector<std::int64_t> segmentSizes;

    bool operator==(const InputMotionPrefix&) const = default;
};

}  // namespace morlane
