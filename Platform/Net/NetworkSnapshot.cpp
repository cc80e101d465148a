#include "Platform/Net/NetworkSnapshot.hpp"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#ifndef IFF_LOWER_UP
#define IFF_LOWER_UP 0x10000  // linux/if.h, which clashes with net/if.h
#endif

namespace morlane {

bool NetworkSnapshot::isRunning(std::uint32_t index) const {
    auto it = links.find(index);
    if (it == links.end()) return false;
    const unsigned f = it->second.flags;
    return (f & IFF_UP) != 0 && (f & (IFF_RUNNING | IFF_LOWER_UP)) != 0;
}

NetworkPath systemPath(const NetworkSnapshot& snapshot, const InterfaceTypeOf& typeOf) {
    struct Candidate {
        NetworkInterface interface;
        std::uint32_t routePriority;
        bool ipv4;
        bool ipv6;
    };
    std::vector<Candidate> candidates;
    for (const auto& [index, link] : snapshot.links) {
        if (!snapshot.isRunning(index)) continue;
        const InterfaceType type = typeOf(link.facts);
        if (type == InterfaceType::loopback) continue;
        bool ipv4 = false;
        bool ipv6 = false;
        for (const auto& a : snapshot.addresses) {
            if (a.index != index) continue;
            if (a.family == AF_INET) ipv4 = true;
            if (a.family == AF_INET6 && a.scope == RT_SCOPE_UNIVERSE) ipv6 = true;
        }
        if (!ipv4 && !ipv6) continue;
        std::uint32_t priority = std::numeric_limits<std::uint32_t>::max();
        for (const auto& r : snapshot.defaultRoutes) {
            if (r.outputIndex == index) priority = std::min(priority, r.priority);
        }
        candidates.push_back({{link.facts.name, index, type}, priority, ipv4, ipv6});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.routePriority != b.routePriority) return a.routePriority < b.routePriority;
        return a.interface.index < b.interface.index;
    });
    NetworkPath path;
    for (const auto& c : candidates) {
        path.availableInterfaces.push_back(c.interface);
        path.supportsIPv4 = path.supportsIPv4 || c.ipv4;
        path.supportsIPv6 = path.supportsIPv6 || c.ipv6;
        if (c.interface.type == InterfaceType::cellular) path.expensive = true;
    }
    path.usedInterfaces = path.availableInterfaces;
    path.status = path.availableInterfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
    return path;
}

NetworkPath routePath(const NetworkSnapshot& snapshot, std::uint32_t outputIndex, const InterfaceTypeOf& typeOf) {
    NetworkPath path;
    auto it = snapshot.links.find(outputIndex);
    if (it == snapshot.links.end() || !snapshot.isRunning(outputIndex)) return path;
    NetworkInterface interface{it->second.facts.name, outputIndex, typeOf(it->second.facts)};
    path.availableInterfaces = {interface};
    path.usedInterfaces = {interface};
    path.status = PathStatus::satisfied;
    path.supportsIPv4 = true;
    path.expensive = interface.type == InterfaceType::cellular;
    return path;
}

}  // namespace morlane
