/*
 * Derives an interface type from the facts known about a link, and fills in some of those facts
 * from sysfs. A caller runs addSysfsFacts first and classifyInterface after it, since the
 * wireless, tunnel and device type tests depend on what sysfs adds. Classification itself reads no
 * files.
 */
#include "Platform/Net/InterfaceTypeResolver.hpp"

#include <net/if_arp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace morlane {

namespace {

constexpr std::array<std::string_view, 16> kTunnelKinds = {
    "tun",  "tap",  "wireguard", "ppp", "ipip", "ip6tnl", "sit",   "gre",
    "gretap", "ip6gre", "ip6gretap", "vti", "vti6", "l2tp", "geneve", "vxlan",
};

bool isTunnelKind(std::string_view kind) {
    for (auto k : kTunnelKinds) {
        if (k == kind) return true;
    }
    return false;
}

bool isTunnelHardware(std::uint16_t type) {
    switch (type) {
    // Links without a link-layer header, such as tun and WireGuard, report ARPHRD_NONE.
    case ARPHRD_NONE:
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE
        return true;
    default:
        return false;
    }
}

}  // namespace

InterfaceType classifyInterface(const InterfaceFacts& facts) {
    if (facts.loopbackFlag || facts.hardwareType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    // Tested before the tunnels, because a modem link can also carry the point-to-point flag and
    // would then end as other.
    if (facts.deviceType == "wwan" || facts.kind == "rmnet" || facts.hardwareType == ARPHRD_RAWIP) {
        return InterfaceType::cellular;
    }
    // Tested before Ethernet, because a tap device has Ethernet framing and would otherwise count
    // as wired.
    if (facts.tunnelDevice || facts.pointToPointFlag || isTunnelKind(facts.kind) ||
        isTunnelHardware(facts.hardwareType)) {
        return InterfaceType::other;
    }
    // Wi-Fi links commonly report ARPHRD_ETHER in normal use, so this test must come before the
    // wired one.
    if (facts.wireless || facts.deviceType == "wlan" || facts.hardwareType == ARPHRD_IEEE80211) {
        return InterfaceType::wifi;
    }
    if (facts.hardwareType == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

void addSysfsFacts(InterfaceFacts& facts) {
    namespace fs = std::filesystem;
    // The name becomes one path component; a slash or dots would lead to another directory.
    if (facts.name.empty() || facts.name.find('/') != std::string::npos || facts.name == "." ||
        facts.name == "..") {
        return;
    }
    const fs::path dir = fs::path("/sys/class/net") / facts.name;
    std::ifstream indexFile(dir / "ifindex");
    unsigned long index = 0;
    // On a missing file or another index the facts stay exactly as they were.
    if (!(indexFile >> index) || index != facts.index) return;
    std::error_code ec;
    facts.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    facts.tunnelDevice = fs::exists(dir / "tun_flags", ec);
    std::ifstream uevent(dir / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        constexpr std::string_view key = "DEVTYPE=";
        // Only a line that starts with the key counts: "DEVTYPE=wlan" gives "wlan".
        if (line.rfind(key, 0) == 0) facts.deviceType = line.substr(key.size());
    }
}

}  // namespace morlane
