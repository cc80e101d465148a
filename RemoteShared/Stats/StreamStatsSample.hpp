#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RemoteShared/Stats/StreamStatsEntry.hpp"

namespace morlane {

// One snapshot of a peer connection's WebRTC statistics: the video streams, their media
// source and codec, the peer's receiver report, the selected candidate pair and the route.
struct StreamStatsSample {
    double timestamp = 0;  // seconds
    std::optional<StreamStatsEntry> outbound;
    std::optional<StreamStatsEntry> mediaSource;
    std::optional<StreamStatsEntry> inbound;
    std::optional<StreamStatsEntry> remoteInbound;
    std::optional<StreamStatsEntry> codec;
    std::optional<StreamStatsEntry> pair;
    std::string route;
    std::optional<std::string> routeDetail;

    StreamStatsSample() = default;
    // Selects the entries from the list; never fails, missing objects leave fields absent.
    explicit StreamStatsSample(const std::vector<StreamStatsEntry>& entries);
};

}  // namespace morlane
