/*
 * Tests how link facts become an interface type and how a snapshot of links, addresses and default
 * routes becomes a network path. The snapshots are filled in by hand, so the results do not depend
 * on the host's own network. The first test classifies single links; the others put links into a
 * snapshot and derive a path from it, once for the system as a whole and once for one output link.
 */
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include "Platform/Net/InterfaceTypeResolver.hpp"
#include "Platform/Net/NetworkSnapshot.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(InterfaceTypeResolverTest, KindsOfLinks) {
    auto facts = [](std::uint16_t hw, std::string kind = {}, std::string devtype = {}) {
        InterfaceFacts f;
        f.hardwareType = hw;
        f.kind = std::move(kind);
        f.deviceType = std::move(devtype);
        return f;
    };
    // Takes the facts by value and returns the changed copy, so a case can set a flag that facts()
    // has no parameter for.
    auto with = [](InterfaceFacts f, auto change) {
        change(f);
        return f;
    };
    // Ethernet hardware alone means wired, but other facts override it: a loopback flag, a
    // wireless mark, a wlan or wwan device type, a tunnel device or the vxlan kind. A veth link
    // stays wired.
    struct Case {
        const char* name;
        InterfaceFacts facts;
        InterfaceType expected;
    } cases[] = {
        {"loopback", facts(ARPHRD_LOOPBACK), InterfaceType::loopback},
        {"loopback flag", with(facts(ARPHRD_ETHER), [](auto& f) { f.loopbackFlag = true; }), InterfaceType::loopback},
        {"ethernet", facts(ARPHRD_ETHER), InterfaceType::wiredEthernet},
        {"veth", facts(ARPHRD_ETHER, "veth"), InterfaceType::wiredEthernet},
        {"wifi from sysfs", with(facts(ARPHRD_ETHER), [](auto& f) { f.wireless = true; }), InterfaceType::wifi},
        {"wifi devtype", facts(ARPHRD_ETHER, "", "wlan"), InterfaceType::wifi},
        {"tun", facts(ARPHRD_NONE, "tun"), InterfaceType::other},
        {"tap is a tunnel", with(facts(ARPHRD_ETHER, "tun"), [](auto& f) { f.tunnelDevice = true; }), InterfaceType::other},
        {"wireguard", facts(ARPHRD_NONE, "wireguard"), InterfaceType::other},
        {"ppp", with(facts(ARPHRD_PPP, "ppp"), [](auto& f) { f.pointToPointFlag = true; }), InterfaceType::other},
        {"gre", facts(ARPHRD_IPGRE, "gre"), InterfaceType::other},
        {"vxlan over ethernet framing", facts(ARPHRD_ETHER, "vxlan"), InterfaceType::other},
        {"wwan modem", facts(ARPHRD_ETHER, "", "wwan"), InterfaceType::cellular},
        {"raw-ip modem", facts(ARPHRD_RAWIP), InterfaceType::cellular},
        {"infiniband", facts(ARPHRD_INFINIBAND), InterfaceType::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyInterface(c.facts), c.expected);
    }
}

NetworkSnapshot::Link link(std::uint32_t index, std::string name, std::uint16_t hw, unsigned flags,
                           std::string kind = {}) {
    NetworkSnapshot::Link l;
    l.facts.index = index;
    l.facts.name = std::move(name);
    l.facts.hardwareType = hw;
    l.facts.kind = std::move(kind);
    l.facts.loopbackFlag = (flags & IFF_LOOPBACK) != 0;
    l.flags = flags;
    return l;
}

TEST(NetworkSnapshotTest, SystemPathListsRunningAddressedLinksDefaultRouteFirst) {
    const unsigned up = IFF_UP | IFF_RUNNING;
    NetworkSnapshot s;
    s.links[1] = link(1, "lo", ARPHRD_LOOPBACK, up | IFF_LOOPBACK);
    s.links[2] = link(2, "eth0", ARPHRD_ETHER, up);
    s.links[3] = link(3, "eth1", ARPHRD_ETHER, up);
    s.links[4] = link(4, "eth2", ARPHRD_ETHER, IFF_UP);  // no carrier
    s.links[5] = link(5, "eth3", ARPHRD_ETHER, up);      // link-local IPv6 only
    // Each entry starts with the index of its link and ends with prefix length and scope. Only
    // links 2 and 3 qualify: 1 is loopback, 4 is not running and 5 has nothing but a link-local
    // address.
    s.addresses = {{1, AF_INET, "127.0.0.1", 8, RT_SCOPE_HOST},
                   {2, AF_INET, "10.0.0.2", 24, RT_SCOPE_UNIVERSE},
                   {3, AF_INET6, "2001:db8::3", 64, RT_SCOPE_UNIVERSE},
                   {4, AF_INET, "10.0.4.2", 24, RT_SCOPE_UNIVERSE},
                   {5, AF_INET6, "fe80::5", 64, RT_SCOPE_LINK}};
    // The default route leaves by link 3, which puts eth1 before eth0 although its index is
    // higher.
    s.defaultRoutes = {{AF_INET6, 3, 100}};
    const NetworkPath path = systemPath(s);
    EXPECT_TRUE(path.satisfied());
    EXPECT_EQ(path.availableInterfaces, (std::vector<NetworkInterface>{{"eth1", 3, InterfaceType::wiredEthernet},
                                                                       {"eth0", 2, InterfaceType::wiredEthernet}}));
    EXPECT_TRUE(path.supportsIPv4);
    EXPECT_TRUE(path.supportsIPv6);
    EXPECT_FALSE(path.expensive);

    s.links[6] = link(6, "wg0", ARPHRD_NONE, up | IFF_POINTOPOINT, "wireguard");
    s.addresses.push_back({6, AF_INET, "10.8.0.2", 32, RT_SCOPE_UNIVERSE});
    EXPECT_TRUE(systemPath(s).usesInterfaceType(InterfaceType::other));

    // With loopback as the only link, even a running and addressed one, there is no path.
    NetworkSnapshot empty;
    empty.links[1] = s.links[1];
    empty.addresses = {s.addresses[0]};
    EXPECT_EQ(systemPath(empty).status, PathStatus::unsatisfied);
}

TEST(NetworkSnapshotTest, RoutePathIsTheOutputLink) {
    NetworkSnapshot s;
    // Carrier is given here by IFF_LOWER_UP without IFF_RUNNING, and that must be enough.
    s.links[2] = link(2, "eth0", ARPHRD_ETHER, IFF_UP | 0x10000 /* IFF_LOWER_UP */);
    s.links[3] = link(3, "eth1", ARPHRD_ETHER, IFF_UP);
    EXPECT_EQ(routePath(s, 2).availableInterfaces,
              (std::vector<NetworkInterface>{{"eth0", 2, InterfaceType::wiredEthernet}}));
    EXPECT_FALSE(routePath(s, 3).satisfied());
    // An index that is not in the snapshot gives an unsatisfied path, just like link 3, which is
    // up without carrier.
    EXPECT_FALSE(routePath(s, 9).satisfied());
}

}  // namespace
}  // namespace morlane
