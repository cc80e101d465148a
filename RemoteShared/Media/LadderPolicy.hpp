#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Records/LadderInputs.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// Why the ladder last stepped down; its word is the ladder state's reason.
enum class LadderReason { thermal, capture, encoding, network, phone, power, phonePower };

template <>
struct EnumWords<LadderReason> {
    static constexpr std::array<std::string_view, 7> words{"thermal", "capture",    "encoding", "network",
                                                           "phone",   "power",      "phonePower"};
};

// One condition of an interval that can push the ladder down, in evaluation order.
enum class LadderTrigger {
    hostThermal,
    phoneThermal,
    captureBehind,
    encodeShortfall,
    encodeLatency,
    encodeBacklog,
    encodeQueue,
    droppedBeforeEncode,
    cpuLimited,
    pacerDelay,
    lowEstimate,
    bandwidthLimited,
    phoneSuperseded,
    phoneDecode,
};

inline constexpr std::array<LadderTrigger, 14> kLadderTriggers{
    LadderTrigger::hostThermal,     LadderTrigger::phoneThermal,        LadderTrigger::captureBehind,
    LadderTrigger::encodeShortfall, LadderTrigger::encodeLatency,       LadderTrigger::encodeBacklog,
    LadderTrigger::encodeQueue,     LadderTrigger::droppedBeforeEncode, LadderTrigger::cpuLimited,
    LadderTrigger::pacerDelay,      LadderTrigger::lowEstimate,         LadderTrigger::bandwidthLimited,
    LadderTrigger::phoneSuperseded, LadderTrigger::phoneDecode,
};

LadderReason reasonOf(LadderTrigger trigger);
// The two thermal triggers; every other trigger is a load trigger.
bool isThermal(LadderTrigger trigger);

// The two rule sets that can be switched off for diagnosis: the false-load rules (ignore load
// that comes from an idle screen or a starting encoder) and the LAN-trust rules (ignore
// network triggers on a trusted local path). Both on by default.
struct LadderRules {
    static constexpr const char* falseLoadKey = "QuillboxLadderFalseLoad";
    static constexpr const char* lanTrustKey = "QuillboxLadderLANTrust";

    bool falseLoad = true;
    bool lanTrust = true;

    // The stored switches; absent, or a value that is not a Boolean, means on.
    static LadderRules read(const Defaults& defaults);
    // The switches of this process: read from `defaults` on the first call, then kept.
    static LadderRules current(const Defaults& defaults);

    bool operator==(const LadderRules&) const = default;
};

// Whether `trigger` fires for one interval's inputs at the current ladder state.
bool fires(LadderTrigger trigger, const LadderInputs& inputs, const LadderState& state, LadderRules rules);

// What a ladder engine offers its load monitor.
template <class E>
concept LadderEngine = requires(E engine, const E& constEngine, const LadderInputs& inputs, double at) {
    E(std::int64_t{});
    { constEngine.state() } -> std::convertible_to<const LadderState&>;
    { engine.evaluate(inputs, at) } -> std::same_as<std::optional<LadderState>>;
};

// Decides, once per statistics interval, on which rung of the quality ladder the host streams:
// it steps down when the Mac, the encoder, the network or the phone cannot keep up and climbs
// back one rung at a time after a calm period that grows while climbs keep failing.
// Times are seconds of system uptime. A plain value owned by the load monitor (main thread).
class LadderPolicy {
public:
    explicit LadderPolicy(std::int64_t targetFPS, LadderRules rules = {});

    // Runs one interval; the new state when the rung or its reason changed.
    std::optional<LadderState> evaluate(const LadderInputs& inputs, double at);

    const LadderState& state() const { return state_; }
    std::int64_t targetFPS() const { return targetFPS_; }
    const std::vector<LadderState>& rungs() const { return rungs_; }
    std::int64_t lowPowerRung() const { return lowPowerRung_; }
    double climbWait() const { return climbWait_; }
    LadderRules rules() const { return rules_; }

    // The rung table of a target: the ladder's rungs with frame rates capped at the target and
    // repeated rungs dropped.
    static std::vector<LadderState> ladder(std::int64_t targetFPS);
    static bool isClean(const LadderInputs& inputs, const LadderState& state, bool falseLoadRules);
    // "nominal"/"0" → 0 ... "critical"/"3" → 3, any letter case; none for anything else.
    static std::optional<int> thermalLevel(const std::optional<std::string>& text);
    // The sent frame rate the phone's counts can be judged against; none when too few frames
    // were sent to judge.
    static std::optional<double> phoneMeasurableFPS(const LadderInputs& inputs, const LadderState& state);

private:
    void step(const LadderInputs& inputs, double now);
    bool warmingUp(const LadderInputs& inputs, double now);
    void stepDown(LadderReason reason, double now);

    LadderState state_;
    std::int64_t targetFPS_;
    std::vector<LadderState> rungs_;
    std::int64_t lowPowerRung_ = 0;
    double climbWait_ = 10;
    int loadSamples_ = 0;
    std::optional<double> calmSince_;
    std::optional<double> lastMoveAt_;
    std::optional<double> lastClimbAt_;
    int movingSinceClimb_ = 0;
    std::optional<double> thermalMoveAt_;
    std::optional<LadderReason> backoffReason_;
    std::optional<double> warmingSince_;
    LadderRules rules_;
};

static_assert(LadderEngine<LadderPolicy>);

// Whether the session's local path is trusted, from the peer's statistics: two slow pacer
// samples or two bad round trips in a row, or one lossy sample, withdraw trust; five clean
// samples in a row restore it. A plain value, one per peer, on the main thread.
struct LANTrustTracker {
    int pacerStrikes = 0;
    int roundTripStrikes = 0;
    int clean = 0;  // clean samples counted while withdrawn
    bool withdrawn = false;
    bool trusted = false;  // the last result

    // One statistics report: whether the local path is proven and authorised, the remote loss
    // percentage, the round-trip time, whether that round trip is a new measurement, and the
    // pacer delay. Returns whether the path is trusted.
    bool observe(bool provenLocalLink, std::optional<double> lossPercent, std::optional<double> rttMs,
                 bool roundTripFresh, std::optional<double> pacerDelayMs);

    bool operator==(const LANTrustTracker&) const = default;
};

enum class StreamQuality;

// The estimator's minimum bitrate on a trusted local path.
namespace LANBitrateFloor {
inline constexpr const char* overrideKey = "QuillboxLANBitrateFloorKbps";

// The stored override clamped to 0...100000 kbit/s; absent when nothing (or no number) is stored.
std::optional<std::int64_t> readOverride(const Defaults& defaults);
// The override of this process: read on the first call, then kept.
std::optional<std::int64_t> processOverride(const Defaults& defaults);
// The floor in kbit/s for the quality preset (10000 sharp, 6000 balanced, or the override);
// absent when the floor is off (below 1 kbit/s).
std::optional<std::int64_t> kbps(StreamQuality quality, std::optional<std::int64_t> overrideKbps);
}  // namespace LANBitrateFloor

}  // namespace morlane
