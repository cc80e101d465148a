/*
 * Turns the candidate types at both ends of a connection into route words, and filters raw
 * candidate lines by type and address. detail builds on classify, so the two answers agree.
 */
#include "RemoteShared/Media/MediaRoute.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace morlane {

namespace {

// Matches whole words with their exact case; an absent value matches nothing.
bool oneOf(const std::optional<std::string>& value, std::initializer_list<const char*> words) {
    if (!value) return false;
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return *value == w; });
}

}  // namespace

std::string MediaRoute::classify(bool selected, const std::optional<std::string>& local,
                                 const std::optional<std::string>& remote) {
    // One relay end is enough, even when the other type is absent or unknown.
    if (selected && (local == "relay" || remote == "relay")) return "Relay";
    if (selected && oneOf(local, {"host", "srflx", "prflx"}) && oneOf(remote, {"host", "srflx", "prflx"})) {
        return "Direct";
    }
    return "Route pending";
}

std::optional<std::string> MediaRoute::detail(bool selected, const std::optional<std::string>& local,
                                              const std::optional<std::string>& remote) {
    const auto route = classify(selected, local, remote);
    if (route == "Relay") return "relay";
    // A host end paired with a reflexive one counts as p2p; lan needs host at both ends.
    if (route == "Direct") return local == "host" && remote == "host" ? "lan" : "p2p";
    return std::nullopt;
}

std::string MediaRoute::publicPairSummary(const std::optional<std::string>& local,
                                          const std::optional<std::string>& remote,
                                          const std::optional<std::string>& adapter,
                                          const std::optional<std::string>& network) {
    auto type = [](const std::optional<std::string>& v) {
        return oneOf(v, {"host", "srflx", "prflx", "relay"}) ? *v : std::string("unknown");
    };
    auto kind = [](const std::optional<std::string>& v) {
        return oneOf(v, {"wifi", "ethernet", "cellular", "vpn", "loopback", "unknown"}) ? *v : std::string("unknown");
    };
    // Because unlisted words are replaced, no raw input reaches the summary. An absent remote type
    // on wifi gives "host/unknown adapter=wifi network=unknown".
    return type(local) + "/" + type(remote) + " adapter=" + kind(adapter) + " network=" + kind(network);
}

bool LocalMediaRoute::allows(const std::string& candidate, const std::string& address) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= candidate.size()) {
        const auto end = candidate.find(' ', start);
        auto piece = candidate.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Skipping empty pieces keeps doubled spaces from shifting the field positions used below.
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Counting from zero, field 4 is the connection address and fields 6 and 7 are the type.
    // Addresses compare as text, so another spelling of the same address fails.
    return pieces.size() > 7 && pieces[6] == "typ" && pieces[7] == "host" && pieces[4] == address;
}

}  // namespace morlane
