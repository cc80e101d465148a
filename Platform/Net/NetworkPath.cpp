#include "Platform/Net/NetworkPath.hpp"

#include <algorithm>

namespace morlane {

const char* interfaceTypeName(InterfaceType type) {
    switch (type) {
    case InterfaceType::wifi: return "wifi";
    case InterfaceType::cellular: return "cellular";
    case InterfaceType::wiredEthernet: return "wiredEthernet";
    case InterfaceType::loopback: return "loopback";
    case InterfaceType::other: return "other";
    }
    return "other";
}

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
    return std::any_of(usedInterfaces.begin(), usedInterfaces.end(),
                       [type](const NetworkInterface& i) { return i.type == type; });
}

std::string NetworkPath::statusDescription() const {
    switch (status) {
    case PathStatus::satisfied: return "satisfied";
    case PathStatus::requiresConnection: return "requiresConnection";
    case PathStatus::unsatisfied:
        return unsatisfiedReason == UnsatisfiedReason::localNetworkDenied ? "unsatisfied (Local network prohibited)"
                                                                          : "unsatisfied (No network route)";
    }
    return "unsatisfied";
}

}  // namespace morlane
