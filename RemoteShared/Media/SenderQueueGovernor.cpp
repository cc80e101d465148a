/*
 * Turns queue delays and bandwidth figures into a cap level, one window at a time. Two bad windows
 * in a row raise the level by one, a longer run of clean ones lowers it by one, and a window that
 * is neither breaks both runs. `observe` does the counting and takes each step through `move`;
 * `apply` and `status` only read the level it left.
 */
#include "RemoteShared/Media/SenderQueueGovernor.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace morlane {

namespace {
struct Cap {
    std::int64_t fps;  // 0: no cap
    double sizeFraction;
};
// The index is the level: frame rate is cut first, size only from level 3.
constexpr std::array<Cap, 5> kCaps{{{0, 1.0}, {30, 1.0}, {15, 1.0}, {15, 0.75}, {15, 0.5}}};
constexpr int kWarmupWindows = 4;
constexpr int kSizeStepSpacing = 4;
}  // namespace

std::int64_t SenderQueueGovernor::capFPS(int level) { return kCaps.at(static_cast<std::size_t>(level)).fps; }

double SenderQueueGovernor::capSizeFraction(int level) {
    return kCaps.at(static_cast<std::size_t>(level)).sizeFraction;
}

double SenderQueueGovernor::queueDelayMs(std::optional<double> senderQueueMs, std::optional<double> networkQueueMs) {
    const double senderQueue = senderQueueMs && *senderQueueMs >= 0 ? *senderQueueMs : 0;
    double networkQueue = networkQueueMs && *networkQueueMs >= 0 ? *networkQueueMs : 0;
    // With a short sender queue the sum stays at or below 80, so path delay alone cannot pass the
    // limit of 100 in `observe`: 20 and 400 give 70, while 40 and 70 give 110.
    if (senderQueue <= 30) networkQueue = std::min(networkQueue, 50.0);
    return senderQueue + networkQueue;
}

bool SenderQueueGovernor::observe(const Window& w) {
    // Taken before any reset, so that a reset which drops the level to 0 is also reported as a
    // change.
    const int remembered = level;
    if (w.provenLocalLink) {
        *this = SenderQueueGovernor{};
        inactiveOnLocalLink = true;
        return remembered > 0;
    }
    if (inactiveOnLocalLink) *this = SenderQueueGovernor{};
    if (w.route) {
        if (route && *route != *w.route) {
            *this = SenderQueueGovernor{};
            route = w.route;
        } else if (!route) {
            route = w.route;
        }
    }

    ++windows;
    ++windowsSinceSizeStep;
    if (windowsSinceClimb) ++*windowsSinceClimb;
    // Read before it is overwritten. A window without an estimate empties it, and the next window
    // then counts as growing.
    const auto previous = lastAvailableKbps;
    lastAvailableKbps = w.availableKbps;

    if (w.availableKbps && w.sentKbps && *w.availableKbps > 0 && *w.sentKbps < 0.5 * *w.availableKbps) {
        windowsSinceIdle = 0;
    } else if (windowsSinceIdle) {
        ++*windowsSinceIdle;
    }
    // The first three windows after a start or reset only gather history.
    if (windows < kWarmupWindows) return level != remembered;

    const double queueDelay = queueDelayMs(w.senderQueueMs, w.networkQueueMs);

    const bool saturated =
        w.availableKbps && w.sentKbps && *w.availableKbps > 0 && *w.sentKbps >= 0.8 * *w.availableKbps;
    const bool growing = !previous || (w.availableKbps && *w.availableKbps > 1.05 * *previous);
    // Sending 3300 of an estimated 4000 is saturated (at least 3200), and after 3900 it is not
    // growing (at most 4095), so the window is bad. The first two windows after an idle one are
    // exempt.
    const bool estimateLimited =
        w.availableKbps && saturated && !growing && (!windowsSinceIdle || *windowsSinceIdle >= 3);
    const bool bad = queueDelay > 100 || (estimateLimited && *w.availableKbps < 5000);

    if (bad) {
        cleanWindows = 0;
        ++badWindows;
        // Queue delay may push to level 4; a low estimate alone stops at level 2 and so does not
        // shrink the picture.
        const int ceiling = queueDelay > 100 ? 4 : 2;
        if (badWindows >= 2 && level < ceiling && move(level + 1)) {
            queueShedding = queueDelay > 100;
            // A raise within 10 windows of a climb means the climb came too early, so the wait
            // doubles: 10, 20, 40, then 60.
            if (windowsSinceClimb && *windowsSinceClimb <= 10) climbWait = std::min(2 * climbWait, 60);
            windowsSinceClimb.reset();
            badWindows = 0;
        }
        return level != remembered;
    }

    badWindows = 0;
    // The limits lie apart from those of `bad`, so a saturated estimate of 5500 or a delay of 70
    // moves the level neither way.
    const bool clean = (!w.availableKbps || !saturated || *w.availableKbps >= 6000) && queueDelay < 50;
    if (clean) {
        ++cleanWindows;
        if (level > 0 && cleanWindows >= climbWait && move(level - 1)) {
            cleanWindows = 0;
            windowsSinceClimb = 0;
            if (level == 0) queueShedding = false;
        }
        if (windowsSinceClimb && *windowsSinceClimb > 10 && level == 0) climbWait = 10;
    } else {
        cleanWindows = 0;
    }
    return level != remembered;
}

bool SenderQueueGovernor::move(int to) {
    // Only steps that change the size, such as 2 to 3, must be four windows apart. A refusal
    // leaves the caller's run count standing, so the step is tried again in the next window that
    // qualifies.
    if (capSizeFraction(to) != capSizeFraction(level)) {
        if (windowsSinceSizeStep < kSizeStepSpacing) return false;
        windowsSinceSizeStep = 0;
        ++keyFrameSteps;
    }
    level = to;
    return true;
}

LadderState SenderQueueGovernor::apply(const LadderState& state) const {
    // Level 0 has to leave here, because its fps of 0 means no cap and would win the minimum
    // below.
    if (level == 0) return state;
    const auto fps = capFPS(level);
    const double fraction = capSizeFraction(level);
    if (!(fraction < state.sizeFraction || fps < state.fps)) return state;
    return LadderState{std::min<std::int64_t>(state.rung + level, 16), std::min(state.fps, fps),
                       std::min(state.sizeFraction, fraction), std::string("network")};
}

std::string SenderQueueGovernor::status(bool applied) const {
    if (inactiveOnLocalLink) return "LAN, inactive";
    if (level == 0) return applied ? "applied, no cap" : "shadow, no cap";
    std::string text = applied ? "applied" : "shadow, would cap";
    text += ": " + std::to_string(capFPS(level)) + " fps";
    if (capSizeFraction(level) < 1) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "%g", capSizeFraction(level));
        text += std::string(" \u00d7") + fraction;
    }
    return text;
}

}  // namespace morlane
