#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

// A velocity in scroll units (points) per second.
struct Vector {
    double dx = 0;
    double dy = 0;
    bool operator==(const Vector&) const = default;
};

// Coasting after the finger has left the glass: from a start velocity it yields, step by step,
// the distance to scroll, the velocity decaying by 0.998 per millisecond until it is slower
// than 18/s or 2.5 s old. Emitted distances are multiples of 1/64; the rest is carried over.
// A plain value; its owner's serial context only.
struct ScrollMomentum {
    struct Sample {
        double time = 0;
        Size delta;
        bool operator==(const Sample&) const = default;
    };
    struct Finished {
        bool operator==(const Finished&) const = default;
    };
    // The distance to post for one step, or the end of coasting.
    using Step = std::variant<Size, Finished>;

    static constexpr double minimumStartSpeed = 220;
    static constexpr double maximumSpeed = 7000;
    static constexpr double decayPerMillisecond = 0.998;
    static constexpr double stopSpeed = 18;
    static constexpr double longestCoast = 2.5;
    static constexpr double quantum = 1.0 / 64;

    std::vector<Sample> samples;
    std::optional<Vector> velocity;
    double startedAt = 0;
    double lastStep = 0;
    Size residual;

    // False (and nothing but the samples changed) for a non-finite input or a speed below 220/s.
    bool start(Vector v, double at);
    // Absent when there is nothing to do at this time (not coasting, or time has not advanced).
    std::optional<Step> step(double at);
    // True when coasting was running.
    bool cancel();

    bool operator==(const ScrollMomentum&) const = default;
};

// The three momentum phase words of the scroll protocol.
enum class ScrollMomentumPhase { momentumBegan, momentumChanged, momentumEnded };

std::optional<ScrollMomentumPhase> scrollMomentumPhase(std::string_view word);

}  // namespace morlane
