/*
 * Checks address lookup and kernel route lookup against the host's real loopback interface, so the
 * expected index is asked of the system at run time instead of being written down.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include "Platform/Net/InterfaceAddresses.hpp"
#include "Platform/Net/RtnetlinkMonitor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(InterfaceAddressesTest, LoopbackIsFoundAndTyped) {
    // The IPv4-mapped IPv6 spelling must lead to the same interface as the plain IPv4 one.
    for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        const auto holder = interfaceHolding(address);
        ASSERT_TRUE(holder) << address;
        EXPECT_EQ(holder->type, InterfaceType::loopback);
        EXPECT_EQ(holder->index, if_nametoindex(holder->name.c_str()));
    }
    EXPECT_FALSE(interfaceHolding("192.0.2.123").has_value());  // documentation range, held by no one
    EXPECT_EQ(ipv4AddressOn("lo"), "127.0.0.1");
    EXPECT_FALSE(ipv4AddressOn("no-such-if0").has_value());
}

TEST(InterfaceAddressesTest, KernelRoutesOwnAddressesOverLoopback) {
    EXPECT_EQ(RtnetlinkMonitor::lookupRoute("127.0.0.1"), if_nametoindex("lo"));
    EXPECT_FALSE(RtnetlinkMonitor::lookupRoute("not an address").has_value());
}

}  // namespace
}  // namespace morlane
