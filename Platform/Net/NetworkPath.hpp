#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morlane {

// The kind of a network interface as the path logic sees it. On Linux it comes from the link's
// hardware type, its driver kind and sysfs (see InterfaceTypeResolver).
enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };

// "wifi", "cellular", "wiredEthernet", "loopback", "other".
const char* interfaceTypeName(InterfaceType type);

struct NetworkInterface {
    std::string name;
    std::uint32_t index = 0;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetworkInterface&) const = default;
};

enum class PathStatus { satisfied, unsatisfied, requiresConnection };

// Why a path is unsatisfied. Linux has no per-application Local Network permission, so the
// real monitors never report localNetworkDenied; scripted paths in tests may.
enum class UnsatisfiedReason { notAvailable, localNetworkDenied };

enum class LinkQuality { unknown, minimal, moderate, good };

// One reading of a network path: the whole system's, or the way towards one destination.
struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    UnsatisfiedReason unsatisfiedReason = UnsatisfiedReason::notAvailable;
    // Usable interfaces, preferred first.
    std::vector<NetworkInterface> availableInterfaces;
    // Interfaces the path's traffic leaves on.
    std::vector<NetworkInterface> usedInterfaces;
    bool expensive = false;
    bool constrained = false;
    bool ultraConstrained = false;
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;
    LinkQuality quality = LinkQuality::unknown;

    bool satisfied() const { return status == PathStatus::satisfied; }
    bool usesInterfaceType(InterfaceType type) const;
    // "satisfied", "unsatisfied (<reason>)" or "requiresConnection".
    std::string statusDescription() const;

    bool operator==(const NetworkPath&) const = default;
};

}  // namespace morlane
