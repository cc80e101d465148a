/*
 * Turns ladder state and load measurements into the busy, strained or ok state told to the phone,
 * reporting only changes. Each evaluate call updates the start times of the conditions, looks for
 * a reason that has lasted long enough, then applies the hold times and compares the result with
 * the last state. Those start times live between calls, so calls must come regularly and with a
 * time that does not run backwards.
 */
#include "RemoteShared/Media/BusyPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace morlane {

namespace {
constexpr double kPersist = 5;
constexpr double kBusyHold = 10;
constexpr double kStrainedFor = 8;
}  // namespace

bool BusyPolicy::isConditionReason(std::string_view reason) {
    return reason == "thermal" || reason == "power" || reason == "phonePower";
}

std::optional<BusyState> BusyPolicy::evaluate(const LadderState& ladder, const LadderInputs& inputs,
                                              std::int64_t longEdge, double now) {
    // A new target rate selects another ladder, so all timing starts again, but the last state is
    // kept to compare against. lastRung_ is 0 afterwards, so a rung above 0 counts as a step down
    // now.
    if (targetFPS_ != inputs.targetFPS) {
        const BusyState kept = state_;
        *this = BusyPolicy(rules_);
        state_ = kept;
        targetFPS_ = inputs.targetFPS;
    }
    if (ladder.rung > lastRung_) steppedDownAt_ = now;
    lastRung_ = ladder.rung;

    const auto floorIndex = static_cast<std::int64_t>(LadderPolicy::ladder(inputs.targetFPS).size()) - 1;
    const bool atFloor = ladder.rung >= floorIndex;

    std::vector<LadderTrigger> fired;
    for (auto trigger : kLadderTriggers) {
        if (fires(trigger, inputs, ladder, rules_)) fired.push_back(trigger);
    }

    std::set<LadderReason> floorReasons;
    if (atFloor) {
        for (auto trigger : fired) floorReasons.insert(reasonOf(trigger));
    }
    std::erase_if(floorSince_, [&](const auto& entry) { return !floorReasons.contains(entry.first); });
    // try_emplace keeps the first time of a reason still firing: first seen at the floor at 100,
    // it makes the state busy from 105. Leaving the floor empties the map.
    for (auto reason : floorReasons) floorSince_.try_emplace(reason, now);

    const double fps = static_cast<double>(ladder.fps);
    const double frameMs = ladder.fps < 1 ? 1000 : 1000 / fps;
    // At 30 fps capture is behind below 24 fps with a latency above 33.3 ms; either one alone does
    // not count.
    const bool captureBehind = inputs.captureFPS && inputs.captureLatencyP90Ms &&
                               *inputs.captureFPS < (ladder.fps < 1 ? 0.8 : 0.8 * fps) &&
                               *inputs.captureLatencyP90Ms > frameMs;
    captureBehindSince_ = captureBehind ? std::optional(captureBehindSince_.value_or(now)) : std::nullopt;
    const bool encodeSlow = inputs.encodeLatencyP90Ms && *inputs.encodeLatencyP90Ms > 2 * frameMs;
    encodeSlowSince_ = encodeSlow ? std::optional(encodeSlowSince_.value_or(now)) : std::nullopt;

    std::optional<LadderReason> found;
    if (atFloor) {
        for (auto trigger : fired) {
            const auto reason = reasonOf(trigger);
            // A thermal trigger at the floor counts at once; other reasons must persist. The order
            // of kLadderTriggers decides between several.
            if (isThermal(trigger)) {
                found = reason;
                break;
            }
            const auto since = floorSince_.find(reason);
            if (since != floorSince_.end() && now - since->second >= kPersist) {
                found = reason;
                break;
            }
        }
    }
    if (!found && captureBehindSince_ && now - *captureBehindSince_ >= kPersist) found = LadderReason::capture;
    if (!found && encodeSlowSince_ && now - *encodeSlowSince_ >= kPersist) found = LadderReason::encoding;

    if (found) {
        busyAt_ = now;
        busyReason_ = found;
    } else if (state_.level == BusyState::Level::busy && busyReason_ &&
               std::any_of(fired.begin(), fired.end(), [&](auto t) { return reasonOf(t) == *busyReason_; })) {
        // The reason behind the busy state still fires, even if off the floor, so the 10 s hold
        // starts over.
        busyAt_ = now;
    }

    const std::int64_t outFPS = std::clamp<std::int64_t>(ladder.fps, 0, 240);
    const double scaled = std::round(static_cast<double>(std::max<std::int64_t>(longEdge, 0)) * ladder.sizeFraction);
    const auto outEdge = static_cast<std::int64_t>(std::min(scaled, 16384.0));

    BusyState next;
    if (found) {
        next = {BusyState::Level::busy, outFPS, outEdge, std::string(rawValue(*found))};
    } else if (state_.level == BusyState::Level::busy && busyAt_ && now - *busyAt_ < kBusyHold && busyReason_) {
        next = {BusyState::Level::busy, outFPS, outEdge, std::string(rawValue(*busyReason_))};
    } else if (ladder.rung > 0 && ladder.reason && isConditionReason(*ladder.reason) && steppedDownAt_ &&
               now - *steppedDownAt_ < kStrainedFor) {
        next = {BusyState::Level::strained, outFPS, outEdge, *ladder.reason};
    }
    if (next == state_) return std::nullopt;
    state_ = next;
    return state_;
}

}  // namespace morlane
