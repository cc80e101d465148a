#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "Platform/Power/HostPowerConditions.hpp"
#include "RemoteShared/Media/BusyPolicy.hpp"
#include "RemoteShared/Media/LadderPolicy.hpp"
#include "RemoteShared/Media/SenderQueueGovernor.hpp"
#include "RemoteShared/Records/BusyState.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/PhoneLoadFeedback.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane {

// One statistics interval as the load monitor sees it: the peer's report, the Mac's thermal
// state and low-power mode, and the phone's latest load feedback (only while fresh).
struct HostLoadSample {
    std::int64_t targetFPS = 0;
    std::optional<std::int64_t> longEdge;  // present only while the ladder is at full size
    std::optional<double> captureFPS;
    std::optional<double> captureLatencyP90Ms;
    std::optional<double> encodedFPS;
    std::optional<double> encodeLatencyP90Ms;
    std::optional<std::int64_t> encodeInFlightMax;
    std::optional<std::int64_t> droppedBeforeEncode;
    std::optional<double> pacerDelayMs;
    std::optional<double> targetKbps;
    std::optional<double> availableKbps;
    std::optional<std::string> qualityLimitation;
    std::optional<std::string> hostThermalState;  // "nominal", "fair", "serious", "critical"
    std::optional<bool> lowPowerMode;
    std::optional<PhoneLoadFeedback> phoneLoad;
    std::optional<double> sentKbps;
    std::optional<double> senderQueueMs;
    std::optional<double> networkQueueMs;
    std::optional<std::string> routeDetail;  // "lan", "p2p", "relay"
    bool provenLocalLink = false;
    std::optional<double> sentFPS;
    std::optional<double> encoderSessionAgeS;
    std::optional<double> sourceFPS;
    bool lanTrusted = false;

    // The ladder's view of the interval.
    LadderInputs ladderInputs() const;

    // The sample of one statistics report of the session's peer, as the host model gathers it:
    // the report's measurements, the machine's thermal state and low-power mode, the phone's
    // latest feedback while fresh, and the long edge only while `ladder` is unset or at rung 0.
    static HostLoadSample observed(const StreamStatsReport& report, std::int64_t targetFPS,
                                   const std::optional<LadderState>& ladder, HostPowerConditions& power,
                                   const std::optional<PhoneLoadFeedback>& phoneLoad,
                                   std::optional<double> phoneLoadArrivedAt, bool provenLocalLink, double now);

    // The phone's feedback when it arrived at most 2.5 s before `now` (and not after it).
    static std::optional<PhoneLoadFeedback> freshPhoneLoad(const std::optional<PhoneLoadFeedback>& load,
                                                           std::optional<double> arrivedAt, double now);
    // The larger sent dimension, only while no ladder state is set or it is at rung 0.
    static std::optional<std::int64_t> fullSizeLongEdge(std::optional<std::int64_t> sentWidth,
                                                        std::optional<std::int64_t> sentHeight,
                                                        const std::optional<LadderState>& ladder);

    // Reads one sample from a JSON object whose keys are the field names; "targetFPS" is
    // required, absent Booleans are false, unknown keys are ignored. Throws JsonDecodeError.
    static HostLoadSample fromJson(const Json& json);
    // The object fromJson reads: absent optionals are left out, Booleans always written.
    Json toJson() const;

    bool operator==(const HostLoadSample&) const = default;
};

// The event-log text of a new ladder state: "Ladder rung 1: 30 fps × 1.0 (encoding)", with
// "headroom" in place of a missing reason.
std::string ladderEventText(const LadderState& state);

// The host's adaptation loop for one capture: each statistics interval runs the quality
// ladder, the optional sender queue governor and the busy policy, and hands out a new ladder
// or busy state only when it changed. A plain value owned by the host model (main thread).
class HostLoadMonitor {
public:
    struct Result {
        std::optional<LadderState> ladder;
        std::optional<BusyState> busy;
    };

    HostLoadMonitor(std::int64_t targetFPS, bool senderQueueGovernor, bool applyGovernor, LadderRules rules = {});

    // One interval at `at` (seconds of system uptime).
    Result tick(const HostLoadSample& sample, double at);

    const LadderPolicy& ladder() const { return ladder_; }
    const BusyPolicy& busy() const { return busy_; }
    const std::optional<SenderQueueGovernor>& governor() const { return governor_; }
    bool applyGovernor() const { return applyGovernor_; }
    const LadderState& applied() const { return applied_; }
    std::int64_t longEdge() const { return longEdge_; }

    // The governor's status for the statistics and the phone ("off" without a governor).
    std::string governorStatus() const;
    // Whether the applied cap sheds queued data.
    bool governorShedding() const;

private:
    LadderPolicy ladder_;
    BusyPolicy busy_;
    std::int64_t longEdge_ = 0;
    std::optional<SenderQueueGovernor> governor_;
    bool applyGovernor_;
    LadderState applied_;
};

}  // namespace morlane
