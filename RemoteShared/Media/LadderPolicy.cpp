/*
 * Decides, one sample at a time, which rung of frame rate and picture size the stream should use.
 * evaluate() passes each sample to step(), which asks fires() about every trigger, goes down a
 * rung for heat or lasting load, and climbs one rung after a long enough calm period. Rung 0 is
 * the top, and a climb that soon fails makes the next wait longer. Low power mode caps the ladder
 * separately. LANTrustTracker judges from link measurements whether a local link may be relied on,
 * and LANBitrateFloor picks a minimum bitrate.
 */
#include "RemoteShared/Media/LadderPolicy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "RemoteShared/Records/StreamQuality.hpp"

namespace morlane {

namespace {

// Seconds of calm needed before a climb. Failed climbs double the wait up to the maximum, 10, 20,
// 40, 60, and a quiet spell of kQuietResetSeconds without a move brings it back to the start.
constexpr double kClimbWaitStart = 10;
constexpr double kClimbWaitMax = 60;
constexpr double kQuietResetSeconds = 120;
// Heat changes slowly, so thermal steps are spaced out and climbing is held off after each one.
constexpr double kThermalSpacing = 10;
constexpr double kThermalClimbHold = 30;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equalsIgnoringCase(const std::optional<std::string>& text, std::string_view word) {
    return text && lowered(*text) == word;
}

// The frame rate the encoder is judged against: the screen source's rate (false-load rules on),
// else capture's, else the rung's, never above the rung's.
double referenceFPS(const LadderInputs& inputs, const LadderState& state, bool falseLoadRules) {
    const double rungFPS = static_cast<double>(std::max<std::int64_t>(state.fps, 1));
    double reference = rungFPS;
    if (falseLoadRules && inputs.sourceFPS) {
        reference = *inputs.sourceFPS;
    } else if (inputs.captureFPS) {
        reference = *inputs.captureFPS;
    }
    return std::min(reference, rungFPS);
}

bool isNetworkTrigger(LadderTrigger trigger) {
    return trigger == LadderTrigger::pacerDelay || trigger == LadderTrigger::lowEstimate ||
           trigger == LadderTrigger::bandwidthLimited;
}

}  // namespace

// stepDown keeps its climb wait per reason, so triggers grouped here share one wait. A hot phone
// counts as phone rather than thermal, although isThermal covers both.
LadderReason reasonOf(LadderTrigger trigger) {
    switch (trigger) {
        case LadderTrigger::hostThermal: return LadderReason::thermal;
        case LadderTrigger::phoneThermal: return LadderReason::phone;
        case LadderTrigger::captureBehind: return LadderReason::capture;
        case LadderTrigger::encodeShortfall:
        case LadderTrigger::encodeLatency:
        case LadderTrigger::encodeBacklog:
        case LadderTrigger::encodeQueue:
        case LadderTrigger::droppedBeforeEncode:
        case LadderTrigger::cpuLimited: return LadderReason::encoding;
        case LadderTrigger::pacerDelay:
        case LadderTrigger::lowEstimate:
        case LadderTrigger::bandwidthLimited: return LadderReason::network;
        case LadderTrigger::phoneSuperseded:
        case LadderTrigger::phoneDecode: return LadderReason::phone;
    }
    return LadderReason::encoding;
}

bool isThermal(LadderTrigger trigger) {
    return trigger == LadderTrigger::hostThermal || trigger == LadderTrigger::phoneThermal;
}

LadderRules LadderRules::read(const Defaults& defaults) {
    return LadderRules{defaults.boolValue(falseLoadKey).value_or(true), defaults.boolValue(lanTrustKey).value_or(true)};
}

LadderRules LadderRules::current(const Defaults& defaults) {
    // Read once per process: the first caller's defaults decide, and later changes or other
    // arguments have no effect.
    static const LadderRules rules = read(defaults);
    return rules;
}

bool fires(LadderTrigger trigger, const LadderInputs& in, const LadderState& state, LadderRules rules) {
    // On a trusted local link the network triggers are ignored altogether.
    if (rules.lanTrust && in.lanTrusted && isNetworkTrigger(trigger)) return false;
    const double f = state.fps > 0 ? static_cast<double>(state.fps) : 1.0;
    const double interval = 1000.0 / f;
    switch (trigger) {
        case LadderTrigger::hostThermal: return LadderPolicy::thermalLevel(in.hostThermalState).value_or(0) >= 2;
        case LadderTrigger::phoneThermal: return LadderPolicy::thermalLevel(in.phoneThermalState).value_or(0) >= 2;
        case LadderTrigger::captureBehind:
            // Both signs are needed: at 60 fps, capture below 48 and a p90 latency above 16.7 ms.
            // A low rate alone may just be a quiet screen.
            return in.captureFPS && in.captureLatencyP90Ms && *in.captureFPS < 0.8 * f &&
                   *in.captureLatencyP90Ms > interval;
        case LadderTrigger::encodeShortfall: {
            if (!in.encodedFPS) return false;
            const double reference = std::max(referenceFPS(in, state, rules.falseLoad), 0.0);
            // A source slower than half the rung is not judged. At 60 fps a 24 fps source never
            // fires, while a 40 fps one fires when fewer than 32 frames are encoded.
            return reference >= f / 2 && *in.encodedFPS < 0.8 * reference;
        }
        case LadderTrigger::encodeLatency: return in.encodeLatencyP90Ms.value_or(0) > 2 * interval;
        case LadderTrigger::encodeBacklog: return in.encodeInFlightMax && *in.encodeInFlightMax >= 3;
        case LadderTrigger::encodeQueue:
            // Exactly two frames in flight is mild, so it counts only with latency above one
            // interval or unknown; three or more belong to encodeBacklog.
            return in.encodeInFlightMax && *in.encodeInFlightMax == 2 &&
                   (!in.encodeLatencyP90Ms || *in.encodeLatencyP90Ms > interval);
        case LadderTrigger::droppedBeforeEncode:
            // With known latency within one frame interval the encoder is keeping up, so the drops
            // are not blamed on it.
            if (rules.falseLoad && in.encodeLatencyP90Ms && !(*in.encodeLatencyP90Ms > interval)) return false;
            return static_cast<double>(in.droppedBeforeEncode.value_or(0)) > 0.05 * f;
        case LadderTrigger::cpuLimited: return equalsIgnoringCase(in.qualityLimitation, "cpu");
        case LadderTrigger::pacerDelay:
            // At 1 fps or less the screen is almost still and pacer delay does not fire; isClean
            // uses that case to block a climb instead.
            return (!in.captureFPS || *in.captureFPS > 1) && in.pacerDelayMs && *in.pacerDelayMs > 50;
        case LadderTrigger::lowEstimate:
            return in.availableKbps && in.targetKbps && *in.targetKbps > 0 && *in.availableKbps < 0.6 * *in.targetKbps;
        case LadderTrigger::bandwidthLimited: return equalsIgnoringCase(in.qualityLimitation, "bandwidth");
        case LadderTrigger::phoneSuperseded: {
            if (!in.phoneSupersededPerSecond || *in.phoneSupersededPerSecond < 3) return false;
            const auto m = LadderPolicy::phoneMeasurableFPS(in, state);
            if (!m || !(static_cast<double>(*in.phoneSupersededPerSecond) > 0.25 * *m)) return false;
            // Superseded frames alone do not prove a slow phone. Under the false-load rules
            // decoding must also take over half a frame interval, 8.3 ms at 60 fps.
            if (rules.falseLoad) return in.phoneDecodeMs && *in.phoneDecodeMs > 500 / *m;
            return (in.phonePresentedFPS && *in.phonePresentedFPS < 0.8 * *m) ||
                   (in.phoneDecodeMs && *in.phoneDecodeMs > 1000 / *m);
        }
        case LadderTrigger::phoneDecode: {
            const auto m = LadderPolicy::phoneMeasurableFPS(in, state);
            return m && in.phoneDecodeMs.value_or(0) > 1000 / *m;
        }
    }
    return false;
}

std::vector<LadderState> LadderPolicy::ladder(std::int64_t targetFPS) {
    const std::int64_t target = std::clamp<std::int64_t>(targetFPS, 1, 240);
    std::vector<LadderState> kept;
    for (const auto& rung : LadderState::rungs(target)) {
        const std::int64_t fps = std::min(rung.fps, target);
        // Capping at the target can make neighbours equal: 60 and 30 fps at one size both become
        // 30 for a target of 30. Duplicates are skipped and the rest renumbered, because step and
        // stepDown use the rung number as an index.
        if (!kept.empty() && kept.back().fps == fps && kept.back().sizeFraction == rung.sizeFraction) continue;
        kept.push_back(LadderState{static_cast<std::int64_t>(kept.size()), fps, rung.sizeFraction, std::nullopt});
    }
    return kept;
}

LadderPolicy::LadderPolicy(std::int64_t targetFPS, LadderRules rules)
    : targetFPS_(targetFPS), rungs_(ladder(targetFPS)), rules_(rules) {
    state_ = rungs_.front();
    for (const auto& rung : rungs_) {
        if (rung.fps <= 60) {
            lowPowerRung_ = rung.rung;
            break;
        }
    }
}

std::optional<LadderState> LadderPolicy::evaluate(const LadderInputs& inputs, double at) {
    const LadderState before = state_;
    if (inputs.targetFPS != targetFPS_) {
        *this = LadderPolicy(inputs.targetFPS, rules_);
        calmSince_ = at;
    }
    step(inputs, at);
    if (state_ == before) return std::nullopt;
    return state_;
}

void LadderPolicy::step(const LadderInputs& inputs, double now) {
    if (lastMoveAt_ && now - *lastMoveAt_ >= kQuietResetSeconds) climbWait_ = kClimbWaitStart;

    std::optional<LadderReason> lowPower;
    if (inputs.hostLowPowerMode.value_or(false)) {
        lowPower = LadderReason::power;
    } else if (inputs.phoneLowPowerMode.value_or(false)) {
        lowPower = LadderReason::phonePower;
    }
    const bool hold = lowPower.has_value();
    // Low power mode jumps straight to its rung, past any between, without waiting for load or
    // touching the climb wait.
    if (lowPower && state_.rung < lowPowerRung_) {
        state_ = rungs_[static_cast<std::size_t>(lowPowerRung_)];
        state_.reason = std::string(rawValue(*lowPower));
        loadSamples_ = 0;
        calmSince_ = now;
        lastMoveAt_ = now;
        return;
    }

    if (lastClimbAt_ && (!inputs.captureFPS || *inputs.captureFPS > 1)) ++movingSinceClimb_;
    const bool warming = warmingUp(inputs, now);

    std::optional<LadderTrigger> thermal;
    std::optional<LadderTrigger> load;
    bool backlogActs = false;
    bool loadHeldBack = false;
    bool anyActing = false;
    for (auto trigger : kLadderTriggers) {
        if (!fires(trigger, inputs, state_, rules_)) continue;
        // While the encoder warms up, load figures are unreliable, so only heat and a real backlog
        // may act.
        const bool acts = !warming || isThermal(trigger) || trigger == LadderTrigger::encodeBacklog;
        if (!acts) {
            loadHeldBack = true;
            continue;
        }
        anyActing = true;
        if (isThermal(trigger)) {
            if (!thermal) thermal = trigger;
        } else {
            if (!load) load = trigger;
            if (trigger == LadderTrigger::encodeBacklog) backlogActs = true;
        }
    }
    if (load) {
        ++loadSamples_;
    } else if (!loadHeldBack) {
        // Held-back load neither adds to nor clears the count, so a warm-up sample does not break
        // a run of load samples.
        loadSamples_ = 0;
    }

    const bool atFloor = state_.rung >= static_cast<std::int64_t>(rungs_.size()) - 1;
    // Heat goes first and needs one sample. Within the 10 s spacing it does not move the ladder,
    // but load below still can.
    if (thermal && !atFloor && (!thermalMoveAt_ || now - *thermalMoveAt_ >= kThermalSpacing)) {
        thermalMoveAt_ = now;
        stepDown(reasonOf(*thermal), now);
        return;
    }
    // One loaded sample may be a blip, so a second is needed, except for a backlog.
    if (load && !atFloor && (loadSamples_ >= 2 || backlogActs)) {
        stepDown(reasonOf(*load), now);
        return;
    }

    const bool calm = !anyActing && !warming;
    if (rules_.falseLoad && state_.rung > 0 && inputs.encodeLatencyP90Ms) {
        const auto above = rungs_[static_cast<std::size_t>(state_.rung - 1)].fps;
        // Latency must already fit the frame interval of the rung above. At 30 fps under a 60 fps
        // rung, 20 ms is fine here but too slow after climbing, so the calm period restarts.
        if (!calm || *inputs.encodeLatencyP90Ms >= 1000.0 / static_cast<double>(std::max<std::int64_t>(above, 1))) {
            calmSince_ = now;
            return;
        }
    } else if (!calm) {
        calmSince_ = now;
        return;
    }
    if (!isClean(inputs, state_, rules_.falseLoad)) {
        calmSince_ = now;
        return;
    }

    // In low power mode a climb may reach the low power rung but not pass it.
    const bool mayClimb = hold ? state_.rung > lowPowerRung_ : state_.rung >= 1;
    if (!mayClimb || !calmSince_ || now - *calmSince_ < climbWait_) return;
    // calmSince_ is left alone here, so a stream that stayed calm can climb as soon as the hold
    // ends.
    if (thermalMoveAt_ && now - *thermalMoveAt_ < kThermalClimbHold) return;

    const auto leaving = state_.reason;
    state_ = rungs_[static_cast<std::size_t>(state_.rung - 1)];
    if (state_.rung == 0) {
        state_.reason.reset();
    } else if (hold && state_.rung == lowPowerRung_) {
        state_.reason = std::string(rawValue(*lowPower));
    } else {
        // Below the top the stream is still reduced, so the reason for the earlier step is carried
        // along.
        state_.reason = leaving;
    }
    loadSamples_ = 0;
    calmSince_ = lastMoveAt_ = lastClimbAt_ = now;
    movingSinceClimb_ = 0;
}

// Callers must have checked that a lower rung exists, as the index below is not tested.
void LadderPolicy::stepDown(LadderReason reason, double now) {
    if (backoffReason_ != reason) {
        climbWait_ = kClimbWaitStart;
        backoffReason_ = reason;
    }
    if (lastClimbAt_) {
        const double sinceClimb = now - *lastClimbAt_;
        // The climb failed if it lasted under 10 s, or under 120 s with fewer than 10 samples of a
        // moving screen, since a still screen hardly tests the rung. Three failures for one reason
        // take the wait from 10 to 20, 40 and 60.
        if (sinceClimb < 10 || (sinceClimb < 120 && movingSinceClimb_ < 10)) {
            climbWait_ = std::min(2 * climbWait_, kClimbWaitMax);
        }
    }
    // Clearing this charges a climb only once; further steps down do not double the wait again.
    lastClimbAt_.reset();
    state_ = rungs_[static_cast<std::size_t>(state_.rung + 1)];
    state_.reason = std::string(rawValue(reason));
    loadSamples_ = 0;
    calmSince_ = lastMoveAt_ = now;
}

bool LadderPolicy::warmingUp(const LadderInputs& inputs, double now) {
    if (!rules_.falseLoad) {
        warmingSince_.reset();
        return false;
    }
    if (!inputs.encoderSessionAgeS) {
        // Without a session age, zero encoded frames is taken as an encoder that has not started
        // yet.
        if (inputs.encodedFPS && *inputs.encodedFPS == 0) return true;
        warmingSince_.reset();
        return false;
    }
    if (*inputs.encoderSessionAgeS < 3) {
        if (!warmingSince_) warmingSince_ = now;
        // The 6 s limit matters when sessions keep restarting: one replaced every 2 s would
        // otherwise look new forever and hide real load.
        return now - *warmingSince_ < 6;
    }
    warmingSince_.reset();
    return false;
}

bool LadderPolicy::isClean(const LadderInputs& inputs, const LadderState& state, bool falseLoadRules) {
    if (!inputs.encodedFPS || *inputs.encodedFPS < 0) return false;
    const double rungFPS = static_cast<double>(std::max<std::int64_t>(state.fps, 1));
    const double reference = referenceFPS(inputs, state, falseLoadRules);
    // Stricter than the 80% that fires encodeShortfall: with a reference of 60, fewer than 56
    // encoded frames block a climb. Rates in between hold the rung, which prevents bouncing.
    if (reference >= 0 && reference * 0.95 > *inputs.encodedFPS + 1) return false;
    if (inputs.encodeLatencyP90Ms && *inputs.encodeLatencyP90Ms >= 1000 / rungFPS) return false;
    if (inputs.captureFPS && *inputs.captureFPS <= 1 && inputs.pacerDelayMs && *inputs.pacerDelayMs > 50) return false;
    return true;
}

std::optional<int> LadderPolicy::thermalLevel(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto word = lowered(*text);
    if (word == "nominal" || word == "0") return 0;
    if (word == "fair" || word == "1") return 1;
    if (word == "serious" || word == "2") return 2;
    if (word == "critical" || word == "3") return 3;
    return std::nullopt;
}

std::optional<double> LadderPolicy::phoneMeasurableFPS(const LadderInputs& inputs, const LadderState& state) {
    const double b = static_cast<double>(std::max<std::int64_t>(state.fps, 1));
    double m = inputs.sentFPS.value_or(b);
    m = std::max(std::min(m, b), 0.0);
    // Too few sent frames say nothing about the phone: the floor is 10 fps for a 60 fps rung and
    // 7.5 for a 15 fps one. It is at least 0.5, so a zero rate never reaches the callers'
    // divisions.
    if (m < std::min(b / 2, 10.0)) return std::nullopt;
    return m;
}

bool LANTrustTracker::observe(bool provenLocalLink, std::optional<double> lossPercent, std::optional<double> rttMs,
                              bool roundTripFresh, std::optional<double> pacerDelayMs) {
    const bool pacerStrike = pacerDelayMs && *pacerDelayMs > 250;
    // Strikes must be consecutive; a missing or lower delay clears them.
    pacerStrikes = pacerStrike ? pacerStrikes + 1 : 0;

    const bool badRoundTrip = provenLocalLink && rttMs && (!std::isfinite(*rttMs) || *rttMs > 100);
    const bool badLoss = provenLocalLink && lossPercent && *lossPercent >= 2;
    // A repeated old reading must not count twice, so strikes change only with a fresh one.
    if (roundTripFresh) roundTripStrikes = provenLocalLink && badRoundTrip ? roundTripStrikes + 1 : 0;

    // Loss of 2% or more withdraws trust at once, while delay and round trip need two strikes.
    if (pacerStrikes >= 2 || roundTripStrikes >= 2 || badLoss) {
        withdrawn = true;
        clean = 0;
        trusted = false;
        return false;
    }

    const bool cleanSample = provenLocalLink && rttMs && std::isfinite(*rttMs) && *rttMs <= 100 &&
                             (!lossPercent || *lossPercent < 2);
    bool result = false;
    if (withdrawn) {
        if (pacerStrike || !cleanSample) {
            clean = 0;
        } else if (++clean >= 5) {
            withdrawn = false;
            result = true;
        }
    } else {
        result = cleanSample;
    }
    trusted = result;
    return result;
}

namespace LANBitrateFloor {

std::optional<std::int64_t> readOverride(const Defaults& defaults) {
    const auto stored = defaults.intValue(overrideKey);
    if (!stored) return std::nullopt;
    // Zero is kept as a valid setting: kbps() turns it into no floor at all.
    return std::clamp<std::int64_t>(*stored, 0, 100000);
}

std::optional<std::int64_t> processOverride(const Defaults& defaults) {
    static const auto value = readOverride(defaults);
    return value;
}

std::optional<std::int64_t> kbps(StreamQuality quality, std::optional<std::int64_t> overrideKbps) {
    const std::int64_t floor = overrideKbps.value_or(quality == StreamQuality::sharp ? 10000 : 6000);
    if (floor < 1) return std::nullopt;
    return floor;
}

}  // namespace LANBitrateFloor

}  // namespace morlane
