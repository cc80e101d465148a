/*
 * Maps each rejection reason to its fixed text and back, with rawValue as the one place that holds
 * the texts.
 */
#include "RemoteShared/Signaling/LocalLink/LocalProbeRejection.hpp"

namespace morlane {

std::string_view rawValue(LocalProbeRejection rejection) {
    switch (rejection) {
    case LocalProbeRejection::size: return "size";
    case LocalProbeRejection::ttl: return "ttl";
    case LocalProbeRejection::interface: return "interface";
    case LocalProbeRejection::sourceAddress: return "source-address";
    case LocalProbeRejection::sourcePort: return "source-port";
    case LocalProbeRejection::decode: return "decode";
    case LocalProbeRejection::binding: return "binding";
    case LocalProbeRejection::nonce: return "nonce";
    case LocalProbeRejection::kind: return "kind";
    case LocalProbeRejection::hmac: return "hmac";
    }
    return "";
}

// Searches the list of all reasons by their text, so a reason absent from kAllLocalProbeRejections
// cannot be read back. The match is exact and case-sensitive; other text, including an empty one,
// gives nullopt.
std::optional<LocalProbeRejection> localProbeRejectionFromRaw(std::string_view raw) {
    for (auto r : kAllLocalProbeRejections) {
        if (rawValue(r) == raw) return r;
    }
    return std::nullopt;
}

}  // namespace morlane
