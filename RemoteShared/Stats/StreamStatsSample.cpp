/*
 * Turns a flat list of WebRTC statistics entries into one sample by following the identifiers that
 * entries use to refer to each other. The constructor first indexes the list by identifier, then
 * picks the video streams by type, and from these reaches the media source and codec. The
 * candidate pair is found separately through a transport entry, and its two candidates decide the
 * route words. Chosen entries are copied into the sample, while a reference that does not resolve
 * counts as absent.
 */
#include "RemoteShared/Stats/StreamStatsSample.hpp"

#include <string_view>
#include <unordered_map>

namespace morlane {

namespace {

bool isVideo(const StreamStatsEntry& entry) {
    if (entry.string("kind") == "video") return true;
    return entry.string("mediaType") == "video";
}

// The route words of a selected candidate pair, from its two candidate types.
bool isDirectType(const std::optional<std::string>& type) {
    return type == "host" || type == "srflx" || type == "prflx";
}

// Relay is tested first, so one relayed end is enough even if the other type is unknown. Direct
// needs both types known: "host" with an absent type stays "Route pending".
std::string classifyRoute(bool selected, const std::optional<std::string>& local,
                          const std::optional<std::string>& remote) {
    if (!selected) return "Route pending";
    if (local == "relay" || remote == "relay") return "Relay";
    if (isDirectType(local) && isDirectType(remote)) return "Direct";
    return "Route pending";
}

std::optional<std::string> detailOfRoute(bool selected, const std::optional<std::string>& local,
                                       const std::optional<std::string>& remote) {
    const auto route = classifyRoute(selected, local, remote);
    if (route == "Relay") return "relay";
    // Only two host candidates count as "lan"; "host" with "srflx" gives "p2p".
    if (route == "Direct") return (local == "host" && remote == "host") ? "lan" : "p2p";
    return std::nullopt;
}

}  // namespace

StreamStatsSample::StreamStatsSample(const std::vector<StreamStatsEntry>& entries) {
    // A later entry with the same identifier replaces an earlier one in the index.
    std::unordered_map<std::string_view, const StreamStatsEntry*> index;
    index.reserve(entries.size());
    // Keys and pointers refer into `entries`, so the index is usable only while that list is
    // unchanged.
    for (const auto& entry : entries) index[entry.id] = &entry;
    auto lookup = [&](const std::optional<std::string>& id) -> const StreamStatsEntry* {
        if (!id) return nullptr;
        auto it = index.find(*id);
        return it == index.end() ? nullptr : it->second;
    };
    auto firstVideo = [&](std::string_view type) -> std::optional<StreamStatsEntry> {
        for (const auto& entry : entries) {
            if (entry.type == type && isVideo(entry)) return entry;
        }
        return std::nullopt;
    };

    outbound = firstVideo("outbound-rtp");
    inbound = firstVideo("inbound-rtp");
    remoteInbound = firstVideo("remote-inbound-rtp");

    const StreamStatsEntry* source = outbound ? lookup(outbound->string("mediaSourceId")) : nullptr;
    if (source) {
        mediaSource = *source;
    } else {
        // Also reached when the outbound stream names a source that is not in the list.
        mediaSource = firstVideo("media-source");
    }

    // Outbound wins when both exist; if its codec does not resolve, the inbound one is not tried.
    const auto& stream = outbound ? outbound : inbound;
    if (stream) {
        if (const auto* found = lookup(stream->string("codecId"))) codec = *found;
    }

    for (const auto& entry : entries) {
        if (entry.type != "transport") continue;
        const auto selected = entry.string("selectedCandidatePairId");
        if (!selected) continue;
        if (const auto* found = lookup(selected)) pair = *found;
        // The first transport naming a pair ends the search, even if that pair was not found.
        break;
    }

    std::optional<std::string> localType;
    std::optional<std::string> remoteType;
    if (pair) {
        if (const auto* local = lookup(pair->string("localCandidateId"))) localType = local->string("candidateType");
        if (const auto* remote = lookup(pair->string("remoteCandidateId"))) remoteType = remote->string("candidateType");
    }
    route = classifyRoute(pair.has_value(), localType, remoteType);
    routeDetail = detailOfRoute(pair.has_value(), localType, remoteType);

    // Falls back in this order; an empty list leaves the timestamp at 0.
    if (outbound) {
        timestamp = outbound->timestamp;
    } else if (inbound) {
        timestamp = inbound->timestamp;
    } else if (pair) {
        timestamp = pair->timestamp;
    } else if (!entries.empty()) {
        timestamp = entries.front().timestamp;
    }
}

}  // namespace morlane
