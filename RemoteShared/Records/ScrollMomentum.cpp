/*
 * Turns a release velocity into a series of scroll distances that shrink exponentially with time.
 * A successful start sets the velocity, clock and residual that step then reads and advances,
 * until step reports the end or cancel drops the velocity. An engaged velocity is what marks
 * coasting as running.
 */
#include "RemoteShared/Records/ScrollMomentum.hpp"

#include <cmath>

namespace morlane {

namespace {

// -ln(0.998): the decay rate per millisecond.
constexpr double kDecayRate = 0.0020020026706730793;

// Rounds toward zero in both directions: 0.05 gives 3/64 = 0.046875 and -0.05 gives -0.046875.
double truncateToQuantum(double value) {
    return std::trunc(value / ScrollMomentum::quantum) * ScrollMomentum::quantum;
}

}  // namespace

bool ScrollMomentum::start(Vector v, double at) {
    samples.clear();
    if (!std::isfinite(at) || !std::isfinite(v.dx) || !std::isfinite(v.dy)) return false;
    const double speed = std::hypot(v.dx, v.dy);
    // Two finite components can still overflow to an infinite speed, which would turn the scale
    // below into zero.
    if (!(speed >= minimumStartSpeed) || std::isinf(speed)) return false;
    if (speed > maximumSpeed) {
        const double scale = maximumSpeed / speed;
        v = {v.dx * scale, v.dy * scale};
    }
    velocity = v;
    startedAt = at;
    lastStep = at;
    residual = {};
    return true;
}

std::optional<ScrollMomentum::Step> ScrollMomentum::step(double at) {
    if (!velocity || !std::isfinite(at)) return std::nullopt;
    const double dt = at - lastStep;
    if (!(dt > 0)) return std::nullopt;
    const double decay = std::pow(decayPerMillisecond, dt * 1000);
    lastStep = at;
    const Vector before = *velocity;
    const Vector after{before.dx * decay, before.dy * decay};
    if (std::hypot(after.dx, after.dy) < stopSpeed || at - startedAt >= longestCoast) {
        velocity.reset();
        return Step{Finished{}};
    }
    velocity = after;
    // Integral of the decay over the step, in seconds of travel at the earlier velocity: dt = 0.01
    // gives decay 0.9802 and about 0.0099, slightly less than dt.
    const double travelled = (1 - decay) / (1000 * kDecayRate);
    const Size distance{before.dx * travelled + residual.width, before.dy * travelled + residual.height};
    const Size emitted{truncateToQuantum(distance.width), truncateToQuantum(distance.height)};
    residual = {distance.width - emitted.width, distance.height - emitted.height};
    return Step{emitted};
}

bool ScrollMomentum::cancel() {
    samples.clear();
    if (!velocity) return false;
    velocity.reset();
    return true;
}

std::optional<ScrollMomentumPhase> scrollMomentumPhase(std::string_view word) {
    if (word == "momentumBegan") return ScrollMomentumPhase::momentumBegan;
    if (word == "momentumChanged") return ScrollMomentumPhase::momentumChanged;
    if (word == "momentumEnded") return ScrollMomentumPhase::momentumEnded;
    return std::nullopt;
}

}  // namespace morlane
