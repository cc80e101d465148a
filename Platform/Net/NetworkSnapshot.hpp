#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Net/InterfaceTypeResolver.hpp"
#include "Platform/Net/NetworkPath.hpp"

namespace morlane {

// The kernel's links, addresses and default routes as rtnetlink reported them.
struct NetworkSnapshot {
    struct Link {
        InterfaceFacts facts;
        unsigned flags = 0;  // IFF_*
        bool operator==(const Link&) const = default;
    };
    struct Address {
        std::uint32_t index = 0;
        int family = 0;  // AF_INET or AF_INET6
        std::string address;
        std::uint8_t prefixLength = 0;
        std::uint8_t scope = 0;  // RT_SCOPE_*
        bool operator==(const Address&) const = default;
    };
    // A default route of the main table.
    struct DefaultRoute {
        int family = 0;
        std::uint32_t outputIndex = 0;
        std::uint32_t priority = 0;
        bool operator==(const DefaultRoute&) const = default;
    };

    std::map<std::uint32_t, Link> links;
    std::vector<Address> addresses;
    std::vector<DefaultRoute> defaultRoutes;

    bool operator==(const NetworkSnapshot&) const = default;

    // True when the link is up with carrier.
    bool isRunning(std::uint32_t index) const;
};

using InterfaceTypeOf = std::function<InterfaceType(const InterfaceFacts&)>;

// The system's whole path: every running, non-loopback link with an IPv4 address or a global
// IPv6 address is available and counts as used (a tunnel anywhere on the machine takes part in
// the path). Links with a default route come first, by route priority, then the others by index.
// The path is satisfied when one link is available; a cellular link makes it expensive.
NetworkPath systemPath(const NetworkSnapshot& snapshot, const InterfaceTypeOf& typeOf = classifyInterface);

// The path of a route that leaves on the given link: satisfied when the link is running.
NetworkPath routePath(const NetworkSnapshot& snapshot, std::uint32_t outputIndex,
                      const InterfaceTypeOf& typeOf = classifyInterface);

}  // namespace morlane
