#pragma once

#include <cstdint>
#include <string>

#include "Platform/Net/NetworkPath.hpp"

namespace morlane {

// What the kernel tells about one link, from rtnetlink and sysfs.
struct InterfaceFacts {
    std::string name;
    std::uint32_t index = 0;
    std::uint16_t hardwareType = 0;  // ARPHRD_* of the link
    std::string kind;                // rtnetlink IFLA_INFO_KIND ("veth", "tun", "wireguard", ...)
    bool loopbackFlag = false;       // IFF_LOOPBACK
    bool pointToPointFlag = false;   // IFF_POINTOPOINT
    std::string deviceType;          // DEVTYPE of the sysfs uevent ("wlan", "wwan", "bridge", ...)
    bool wireless = false;           // sysfs "wireless" or "phy80211" present
    bool tunnelDevice = false;       // sysfs "tun_flags" present (tun and tap)
    bool operator==(const InterfaceFacts&) const = default;
};

// Sorts a link into the path's interface types. Loopback first; then mobile broadband
// (wwan, raw-IP modems) as cellular; then every tunnel, VPN and point-to-point link
// (tun, tap, WireGuard, PPP, IP-in-IP, GRE ...) as other; then 802.11 as wifi; the
// remaining Ethernet-framed links as wired; anything else as other.
InterfaceType classifyInterface(const InterfaceFacts& facts);

// Adds what sysfs knows (wireless, DEVTYPE, tun_flags) to facts from rtnetlink. Sysfs is read
// only when /sys/class/net/<name>/ifindex names the same link, since sysfs may show another
// network namespace than the caller's sockets.
void addSysfsFacts(InterfaceFacts& facts);

}  // namespace morlane
