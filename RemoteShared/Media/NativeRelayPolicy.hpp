#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RemoteShared/Records/ICEServerConfiguration.hpp"

namespace morlane {

// Whether a media session may start, and whether it must use relay candidates only. Pure.
namespace NativeRelayPolicy {

struct Decision {
    enum class Kind { proceed, relayRequiredUnavailable };
    Kind kind = Kind::proceed;
    // proceed: use relay candidates only. relayRequiredUnavailable: the service's policy
    // (true) rather than the local setting (false) demanded relay.
    bool flag = false;

    static Decision proceed(bool forceRelay) { return {Kind::proceed, forceRelay}; }
    static Decision relayRequiredUnavailable(bool serverRequired) { return {Kind::relayRequiredUnavailable, serverRequired}; }
    bool operator==(const Decision&) const = default;
};

// True when any URL of any server starts with "turn:" or "turns:" (case-sensitive).
bool hasRelay(const std::vector<ICEServerConfiguration>& servers);

// `policy`: the service's relay policy ("relay" demands relay); `localForce`: the local relay-only setting.
Decision decide(const std::vector<ICEServerConfiguration>& servers, const std::optional<std::string>& policy,
                bool localForce);

}  // namespace NativeRelayPolicy

}  // namespace morlane
