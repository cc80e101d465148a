/*
 * Decides the streaming options for the whole process and passes some of them to WebRTC. `resolve`
 * starts from one of two baselines and applies stored overrides; `current` does this once and
 * keeps the result, so later changes to the store have no effect until the process restarts.
 * `prepareRuntime` turns that result into WebRTC's field-trial string, also once. `summary`
 * describes a tuning in one line. The kept result and the trial text share one lock.
 */
#include "RemoteShared/Media/StreamTuning.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include <system_wrappers/include/field_trial.h>

#include "Foundation/Mutex.hpp"

namespace morlane {

namespace {

// Starts from a default-made value, as `legacy` does, and sets only what differs. Fields not named
// here therefore follow the struct's defaults.
StreamTuning makeTuned() {
    StreamTuning t;
    t.playoutDelayMinMs = 0;
    t.playoutDelayMaxMs = 0;
    // The library's screen defaults with the pacing factor it uses for camera video.
    t.screenPacing = "2.5,2875,80,40,-60,3";
    t.pacerBurstMs = 20;
    t.qualityBitrates = true;
    t.mergePointerMoves = true;
    // `summary` reports 2 as "keep resolution".
    t.degradationPreference = 2;
    t.encoderRestart = true;
    t.presentAtDisplayMaximum = true;
    t.cacheLevel52Probe = true;
    t.highRefreshCapture = true;
    t.highRefreshNoAdaptation = true;
    // One frame in flight at a time; a stored value outside 1 to 8 removes this limit altogether.
    t.encoderMaxInFlight = 1;
    t.capToClientPixels = true;
    t.viewportCapture = true;
    t.ladder = true;
    t.senderQueueGovernor = true;
    t.idleVideoRefresh = true;
    t.frameTiming = true;
    // `summary` compares with the same 26 to decide whether the value is worth mentioning, so
    // change both together.
    t.encoderMaximumQP = 26;
    t.encoderPeriodicKeyFrames = false;
    return t;
}

// State shared by the whole process, guarded by its own lock because callers may arrive on
// different threads.
struct Process {
    Mutex lock;
    std::optional<StreamTuning> resolved MORLANE_GUARDED_BY(lock);
    bool runtimePrepared MORLANE_GUARDED_BY(lock) = false;
    // WebRTC keeps a pointer to the field-trial string for the life of the process.
    std::string fieldTrialText MORLANE_GUARDED_BY(lock);
};

Process& process() {
    // Allocated and deliberately not freed, so the trial text outlives static destruction while
    // WebRTC may still read it.
    static Process* p = new Process;
    return *p;
}

// Whole-number part of a double, as text.
std::string whole(double value) {
    // Infinity and NaN have no integer value, and casting them would be undefined, so they are
    // named in words.
    if (!std::isfinite(value)) return value > 0 ? "inf" : (value < 0 ? "-inf" : "nan");
    const double t = std::trunc(value);
    // The bound lies just under the largest 64-bit integer, about 9.22e18; beyond it the number is
    // printed without a cast.
    if (std::fabs(t) >= 9.2e18) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.0f", t);
        return buffer;
    }
    // The fraction is cut, not rounded: 5000.9 gives "5000".
    return std::to_string(static_cast<std::int64_t>(t));
}

}  // namespace

const StreamTuning& StreamTuning::tuned() {
    static const StreamTuning value = makeTuned();
    return value;
}

const StreamTuning& StreamTuning::legacy() {
    static const StreamTuning value{};
    return value;
}

StreamTuning StreamTuning::resolve(const Defaults& d) {
    // The legacy switch wins outright: when it is true, none of the keys below is read.
    if (d.boolValue("QuillboxLegacyStreamTuning").value_or(false)) return legacy();
    StreamTuning t = tuned();
    // A stored value of any type counts as present; the typed getter then converts it (or not).
    auto flag = [&](const char* key, bool& field) {
        // An absent key keeps the baseline. One that is present but cannot be read as a boolean
        // turns the option off, even where the baseline has it on.
        if (!d.contains(key)) return;
        field = d.boolValue(key).value_or(false);
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        if (!d.contains(key)) return std::nullopt;
        // An unreadable value becomes 0, which the range checks below then treat as out of range.
        return d.intValue(key).value_or(0);
    };
    auto number = [&](const char* key) -> std::optional<double> {
        if (!d.contains(key)) return std::nullopt;
        return d.doubleValue(key).value_or(0.0);
    };
    if (auto v = number("QuillboxLANHeadroom")) {
        // Out-of-range numbers are clamped: 0.5 gives 1.0 and 3 gives 2.0. Infinity and NaN fall
        // back to 1.0, meaning no headroom.
        t.lanBandwidthHeadroom = std::isfinite(*v) ? std::min(std::max(*v, 1.0), 2.0) : 1.0;
    }
    flag("QuillboxMergePointerMoves", t.mergePointerMoves);
    flag("QuillboxCaptureNativeRate", t.captureAtNativeRate);
    flag("QuillboxRouteAwareSeed", t.routeAwareSeed);
    if (auto v = number("QuillboxRestartFloorKbps")) {
        // A value below 300 is ignored and the baseline stays, unlike the optional settings below,
        // where a bad value clears the field.
        if (std::isfinite(*v) && *v >= 300) t.restartFloorKbps = *v;
    }
    if (auto v = number("QuillboxRestartKeyFrameBudgetMs")) {
        // Zero, a negative number or a non-finite one removes the budget.
        t.restartKeyFrameBudgetMs = std::isfinite(*v) && *v > 0 ? std::optional<double>(*v) : std::nullopt;
    }
    if (auto v = integer("QuillboxEncoderCeilingKbps")) {
        // Values are not clamped: 80000 leaves no ceiling at all rather than 60000.
        t.encoderCeilingKbps = *v >= 1000 && *v <= 60000 ? v : std::nullopt;
    }
    flag("QuillboxLevel52ProbeCache", t.cacheLevel52Probe);
    flag("QuillboxHighRefreshCapture", t.highRefreshCapture);
    // Accepts 30 to 120; a stored 144 leaves no override.
    if (auto v = integer("QuillboxTargetFPS")) t.targetFPSOverride = *v >= 30 && *v <= 120 ? v : std::nullopt;
    flag("QuillboxHighRefreshNoAdaptation", t.highRefreshNoAdaptation);
    // Storing 0 is thus a way to lift the baseline's limit of one frame.
    if (auto v = integer("QuillboxEncoderMaxInFlight")) t.encoderMaxInFlight = *v >= 1 && *v <= 8 ? v : std::nullopt;
    flag("QuillboxCapToClientPixels", t.capToClientPixels);
    flag("QuillboxViewportCapture", t.viewportCapture);
    flag("QuillboxLadder", t.ladder);
    flag("QuillboxSenderQueueGovernor", t.senderQueueGovernor);
    flag("QuillboxSenderQueueGovernorApply", t.senderQueueGovernorApply);
    flag("QuillboxIdleVideoRefresh", t.idleVideoRefresh);
    flag("QuillboxFrameTiming", t.frameTiming);
    if (auto v = integer("QuillboxEncoderMaxQP")) {
        // This field has no empty state, so a value outside 1 to 51 leaves the baseline.
        if (*v >= 1 && *v <= 51) t.encoderMaximumQP = *v;
    }
    flag("QuillboxHEVC", t.hevc);
    flag("QuillboxEncoderPrioritizeSpeed", t.encoderPrioritizeSpeed);
    flag("QuillboxHEVCLowLatency", t.hevcLowLatency);
    flag("QuillboxEncoderPeriodicKeyFrames", t.encoderPeriodicKeyFrames);
    return t;
}

StreamTuning StreamTuning::current(const Defaults* defaults) {
    auto& p = process();
    MutexLock hold(p.lock);
    // Only the first call reads `defaults`; later callers get the same result whatever they pass.
    // If that first call passes null, the empty store decides for everyone, so the real store has
    // to come first.
    if (!p.resolved) {
        static MemoryDefaults empty;
        p.resolved = resolve(defaults ? *defaults : empty);
    }
    return *p.resolved;
}

void StreamTuning::prepareRuntime(const Defaults* defaults) {
    // Called before the lock is taken, because `current` takes the same lock.
    const StreamTuning tuning = current(defaults);
    auto& p = process();
    MutexLock hold(p.lock);
    if (p.runtimePrepared) return;
    // Set before the trials are looked at, so a tuning without any also counts as prepared.
    p.runtimePrepared = true;
    const auto trials = tuning.fieldTrials();
    if (trials.empty()) return;
    // Builds WebRTC's "name/value/" form, for example "WebRTC-BurstyPacer/burst:20ms/". The text
    // must not change after the call below, since its `c_str` pointer would no longer be reliable.
    for (const auto& [name, value] : trials) p.fieldTrialText += name + "/" + value + "/";
    webrtc::field_trial::InitFieldTrialsFromString(p.fieldTrialText.c_str());
}

std::map<std::string, std::string> StreamTuning::fieldTrials() const {
    std::map<std::string, std::string> trials;
    // Both bounds are needed; with only one set, the trial is left out. The tuned zeros give
    // "min_ms:0,max_ms:0".
    if (playoutDelayMinMs && playoutDelayMaxMs) {
        trials["WebRTC-ForcePlayoutDelay"] =
            "min_ms:" + std::to_string(*playoutDelayMinMs) + ",max_ms:" + std::to_string(*playoutDelayMaxMs);
    }
    if (videoPacing) trials["WebRTC-Video-Pacing"] = *videoPacing;
    if (screenPacing) trials["WebRTC-ProbingScreenshareBwe"] = *screenPacing;
    if (pacerBurstMs) trials["WebRTC-BurstyPacer"] = "burst:" + std::to_string(*pacerBurstMs) + "ms";
    return trials;
}

std::string StreamTuning::summary() const {
    // Compares every option through the type's equality, so a tuning that merely equals the
    // baseline also reads "legacy".
    if (*this == legacy()) return "legacy";
    std::vector<std::string> parts;
    if (playoutDelayMinMs && playoutDelayMaxMs) {
        parts.push_back("playout " + std::to_string(*playoutDelayMinMs) + "-" + std::to_string(*playoutDelayMaxMs) +
                        "ms");
    }
    if (videoPacing) parts.push_back("pacing " + *videoPacing);
    if (screenPacing) parts.push_back("screen pacing " + *screenPacing);
    if (pacerBurstMs) parts.push_back("pacer burst " + std::to_string(*pacerBurstMs) + "ms");
    if (qualityBitrates) parts.push_back("mode bitrates");
    if (degradationPreference) {
        switch (*degradationPreference) {
            case 1: parts.push_back("keep fps"); break;
            case 2: parts.push_back("keep resolution"); break;
            case 3: parts.push_back("balanced"); break;
            // Covers 0 and any number other than 1 to 3.
            default: parts.push_back("no adaptation"); break;
        }
    }
    if (encoderRestart) parts.push_back("encoder restart");
    if (presentAtDisplayMaximum) parts.push_back("max refresh");
    if (captureAtNativeRate) parts.push_back("native capture rate");
    if (routeAwareSeed) parts.push_back("route seed");
    // A floor of 5000 counts as ordinary and goes unmentioned.
    if (restartFloorKbps != 5000) parts.push_back("restart floor " + whole(restartFloorKbps));
    if (restartKeyFrameBudgetMs) parts.push_back("IDR budget " + whole(*restartKeyFrameBudgetMs) + "ms");
    if (encoderCeilingKbps) parts.push_back("ceiling " + std::to_string(*encoderCeilingKbps));
    // From here some options are named when off and others when on, so that the line shows the
    // less usual state.
    if (!cacheLevel52Probe) parts.push_back("no probe cache");
    if (!highRefreshCapture) parts.push_back("60 fps only");
    if (targetFPSOverride) parts.push_back("target " + std::to_string(*targetFPSOverride) + " fps");
    if (!highRefreshNoAdaptation) parts.push_back("webrtc adaptation at 120");
    if (!capToClientPixels) parts.push_back("no client cap");
    if (!viewportCapture) parts.push_back("whole-display capture");
    if (!ladder) parts.push_back("no ladder");
    if (encoderMaxInFlight) parts.push_back("max in-flight " + std::to_string(*encoderMaxInFlight));
    if (lanBandwidthHeadroom > 1) {
        char buffer[64];
        // "%g" drops trailing zeros, so 1.50 prints as 1.5.
        std::snprintf(buffer, sizeof buffer, "%g", lanBandwidthHeadroom);
        parts.push_back(std::string("LAN ceiling \u00d7") + buffer);
    }
    if (!mergePointerMoves) parts.push_back("no move merge");
    // Mentioned only together with maximum refresh, and left out when that is off.
    if (presentAtDisplayMaximum && !idleVideoRefresh) parts.push_back("no idle refresh");
    if (!frameTiming) parts.push_back("no frame timing");
    if (encoderMaximumQP != 26) parts.push_back("max QP " + std::to_string(encoderMaximumQP));
    if (!hevc) parts.push_back("no HEVC");
    if (encoderPrioritizeSpeed) parts.push_back("encode speed priority");
    if (hevcLowLatency) parts.push_back("HEVC low-latency");
    if (encoderPeriodicKeyFrames) parts.push_back("periodic keys");
    if (ladder) {
        parts.push_back(std::string("governor ") +
                        (!senderQueueGovernor ? "off" : (senderQueueGovernorApply ? "apply" : "shadow")));
    }
    std::string text;
    for (const auto& part : parts) {
        // The separator goes in only once there is text, so the line neither starts nor ends with
        // a dot.
        if (!text.empty()) text += " \u00b7 ";
        text += part;
    }
    return text;
}

}  // namespace morlane
