/*
 * Decides whether a session proceeds and if it is limited to relay, refusing when relay is
 * demanded but unconfigured.
 */
#include "RemoteShared/Media/NativeRelayPolicy.hpp"

namespace morlane::NativeRelayPolicy {

bool hasRelay(const std::vector<ICEServerConfiguration>& servers) {
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) return true;
        }
    }
    return false;
}

Decision decide(const std::vector<ICEServerConfiguration>& servers, const std::optional<std::string>& policy,
                bool localForce) {
    // Tested before the local setting, so when both demand relay and none exists, the service's
    // policy is reported.
    if (policy == "relay") {
        return hasRelay(servers) ? Decision::proceed(true) : Decision::relayRequiredUnavailable(true);
    }
    if (localForce) return hasRelay(servers) ? Decision::proceed(true) : Decision::relayRequiredUnavailable(false);
    return Decision::proceed(false);
}

}  // namespace morlane::NativeRelayPolicy
