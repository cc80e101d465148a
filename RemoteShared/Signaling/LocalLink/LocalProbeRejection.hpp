#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace morlane {

// Why a received proof datagram was refused. Declared in the order the checks run.
enum class LocalProbeRejection { size, ttl, interface, sourceAddress, sourcePort, decode, binding, nonce, kind, hmac };

inline constexpr std::array<LocalProbeRejection, 10> kAllLocalProbeRejections = {
    LocalProbeRejection::size,          LocalProbeRejection::ttl,        LocalProbeRejection::interface,
    LocalProbeRejection::sourceAddress, LocalProbeRejection::sourcePort, LocalProbeRejection::decode,
    LocalProbeRejection::binding,       LocalProbeRejection::nonce,      LocalProbeRejection::kind,
    LocalProbeRejection::hmac,
};

std::string_view rawValue(LocalProbeRejection rejection);
std::optional<LocalProbeRejection> localProbeRejectionFromRaw(std::string_view raw);

}  // namespace morlane
