#pragma once

#include <set>
#include <string>
#include <vector>

#include "RemoteShared/Records/SessionMode.hpp"

namespace morlane {

// The feature words the host sends the phone, in the list format the phone reads: up to 32
// words in catalogue order for a phone that advertises "features.32", else the 16 words of the
// older list.
struct HostFeatureList {
    // The older phones' list, in its order.
    static const std::vector<std::string>& older();
    static std::vector<std::string> features(std::vector<std::string> base, bool allowBigText, bool accessibility,
                                             const std::set<std::string>& peerFeatures, SessionMode requestedMode);
};

}  // namespace morlane
