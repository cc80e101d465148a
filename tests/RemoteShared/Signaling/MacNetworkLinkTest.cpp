/*
 * Checks how a local address becomes a link kind. Raw strings must match exactly, addresses are
 * normalized before comparison, and resolve goes from address to interface name and from that name
 * to an interface type. Three tests use fixed inputs; the last reads the interfaces of the machine
 * it runs on.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Signaling/MacNetworkLink.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(MacNetworkLinkTest, RawValues) {
    EXPECT_EQ(macNetworkLinkFromRaw("wifi"), MacNetworkLink::wifi);
    EXPECT_EQ(macNetworkLinkFromRaw("wired"), MacNetworkLink::wired);
    EXPECT_EQ(macNetworkLinkFromRaw("other"), MacNetworkLink::other);
    // Parsing neither folds case nor trims, so "WiFi" and "wifi " are refused along with unknown
    // words.
    for (const char* raw : {"WiFi", "Wired", "ethernet", "", "wifi "}) {
        EXPECT_FALSE(macNetworkLinkFromRaw(raw).has_value()) << raw;
    }
}

TEST(MacNetworkLinkTest, Normalized) {
    EXPECT_EQ(MacNetworkLinkResolver::normalized(" \t[FE80::1%ETH0]\t "), "fe80::1");
    EXPECT_EQ(MacNetworkLinkResolver::normalized("fe80::1%eth0"), "fe80::1");
    // Spaces and tabs at the ends are trimmed, but a newline stays.
    EXPECT_EQ(MacNetworkLinkResolver::normalized("192.168.1.4\n"), "192.168.1.4\n");
    EXPECT_EQ(MacNetworkLinkResolver::normalized("[]"), "");
}

TEST(MacNetworkLinkTest, ResolveTable) {
    const std::vector<InterfaceAddress> addresses = {
        {"lo", "127.0.0.1"},         {"wlan0", "192.168.1.4"}, {"wlan0", "fe80::aa:bb%wlan0"},
        {"eth0", "10.0.0.7"},        {"wg0", "10.8.0.2"},      {"wwan0", "100.64.1.2"},
        {"docker0", "172.17.0.1"},
    };
    const std::vector<LocalPathInterface> interfaces = {
        {"wlan0", 3, InterfaceType::wifi},   {"eth0", 2, InterfaceType::wiredEthernet},
        {"wg0", 9, InterfaceType::other},    {"wwan0", 5, InterfaceType::cellular},
        {"lo", 1, InterfaceType::loopback},
    };
    using O = std::optional<std::string>;
    struct Case {
        O address;
        O type;
        std::optional<MacNetworkLink> expected;
    } cases[] = {
        {"192.168.1.4", "host", MacNetworkLink::wifi},
        {"10.0.0.7", "host", MacNetworkLink::wired},
        {"[FE80::AA:BB%4]", "host", MacNetworkLink::wifi},
        {"192.168.1.4", "srflx", std::nullopt},
        {"192.168.1.4", "relay", std::nullopt},
        {"192.168.1.4", std::nullopt, std::nullopt},
        {std::nullopt, "host", std::nullopt},
        {"  ", "host", std::nullopt},
        {"192.168.1.99", "host", std::nullopt},
        {"172.17.0.1", "host", std::nullopt},
        {"10.8.0.2", "host", MacNetworkLink::other},
        {"100.64.1.2", "host", MacNetworkLink::other},
        {"127.0.0.1", "host", MacNetworkLink::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.value_or("<none>") + " " + c.type.value_or("<none>"));
        EXPECT_EQ(MacNetworkLinkResolver::resolve(c.address, c.type, addresses, interfaces), c.expected);
    }
}

TEST(MacNetworkLinkTest, InterfaceAddressesIncludeLoopback) {
    const auto addresses = MacNetworkLinkResolver::interfaceAddresses();
    bool loopback = false;
    // Needs an IPv4 loopback address on the test machine.
    for (const auto& a : addresses) loopback = loopback || a.address == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace morlane
