#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "RemoteShared/Signaling/LocalLink/LocalProbeRejection.hpp"

namespace morlane {

// The diagnostic snapshot of one link proof, kept up to date as the run goes.
struct LocalProofStage {
    bool monitorReady = false;
    std::string monitorVerdict = "pending";
    bool peerSet = false;
    std::string routeState = "not started";
    bool routeReady = false;
    bool routePathSeen = false;
    std::string routeVerdict = "pending";
    long challengesSent = 0;
    long sendErrors = 0;
    std::int32_t lastSendErrno = 0;
    long packetsReceived = 0;
    long packetsBeforeGates = 0;
    std::map<LocalProbeRejection, long> rejections;
    std::optional<std::int32_t> lastTTL;
    long responsesSent = 0;
    bool proven = false;
    std::optional<std::string> invalidatedBy;
    bool localNetworkDenied = false;

    bool operator==(const LocalProofStage&) const = default;

    // One line: "monitor=no(pending); peer=no; route=... ; challenges=...; received=...;
    // responses=... proven=..." with "; invalidated=<reason>" and "; localNetwork=denied" when set.
    std::string summary() const;
};

}  // namespace morlane
