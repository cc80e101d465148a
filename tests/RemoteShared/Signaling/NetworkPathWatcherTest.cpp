/*
 * Feeds path signatures and link readings to NetworkPathWatcher and records its callbacks. Each
 * signature is compared with the one before it, so the first only sets the baseline, while a link
 * hint is reported when it differs from the last one. Most tests call the observe methods
 * directly. The last goes through a fake monitor, whose paths reach the main executor as queued
 * tasks and take effect when the test drains it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Signaling/LocalLinkFakeNetworkSupport.hpp"
#include "RemoteShared/Signaling/NetworkPathWatcher.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::pathOver;
using Quality = NetworkLinkReading::Quality;

TEST(NetworkPathWatcherTest, ChangesAfterTheFirstSignatureCallOnChangeOnce) {
    ManualExecutor main;
    auto watcher = std::make_shared<NetworkPathWatcher>(main);
    int changes = 0;
    watcher->onChange = [&] { ++changes; };
    const NetworkInterface wlan{"wlan0", 3, InterfaceType::wifi};
    const NetworkInterface eth{"eth0", 2, InterfaceType::wiredEthernet};
    auto base = NetworkPathSignature::from(pathOver({wlan}));
    auto ipv6 = base;
    ipv6.ipv6 = true;
    // changesAfter is a running total, not the change per step. Reordering the same two interfaces
    // counts as a change (1 to 2), so the order is part of the signature, and a step equal to the
    // one before it leaves the total alone.
    struct Step {
        const char* name;
        NetworkPathSignature signature;
        int changesAfter;
    } steps[] = {
        {"first", base, 0},
        {"identical", base, 0},
        {"interface added", NetworkPathSignature::from(pathOver({wlan, eth})), 1},
        {"same interfaces reordered", NetworkPathSignature::from(pathOver({eth, wlan})), 2},
        {"back", base, 3},
        {"ipv6 flipped", ipv6, 4},
        {"ipv6 again", ipv6, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        watcher->observe(s.signature);
        EXPECT_EQ(changes, s.changesAfter);
    }
    // Each entry joins name and type; the interface number 3 is not part of it.
    EXPECT_EQ(base.interfaces, std::vector<std::string>{"wlan0:wifi"});
}

TEST(NetworkPathWatcherTest, LinkHintsAreReportedWhenTheyChange) {
    ManualExecutor main;
    auto watcher = std::make_shared<NetworkPathWatcher>(main);
    std::vector<std::optional<NetworkLinkHint>> heard;
    watcher->onLinkChange = [&](const std::optional<NetworkLinkHint>& hint) { heard.push_back(hint); };
    // A minimal quality reading on Wi-Fi. Even as the first reading it is reported, unlike a first
    // path signature, because it yields a hint.
    NetworkLinkReading weak{Quality::minimal, false, false, true, false};
    watcher->observeLink(weak);
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0]);
    EXPECT_EQ(heard[0]->kind, NetworkLinkHint::Kind::weakWiFi);
    EXPECT_EQ(heard[0]->title, "Weak Wi-Fi");
    watcher->observeLink(weak);
    EXPECT_EQ(heard.size(), 1u);
    // A good Wi-Fi reading has no hint, so the callback gets nullopt, which tells the listener to
    // drop the earlier one.
    watcher->observeLink({Quality::good, false, false, true, false});
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(heard[1].has_value());
}

TEST(NetworkPathWatcherTest, HintTable) {
    using K = NetworkLinkHint::Kind;
    // The flags after the quality are, in order, very constrained, expensive, Wi-Fi and cellular.
    // The rows also fix the precedence: very constrained wins over cellular, and weak Wi-Fi wins
    // over expensive while metered stays true. Cellular alone makes a hint metered, as in the row
    // where expensive is false.
    struct Case {
        const char* name;
        std::optional<NetworkLinkReading> reading;
        std::optional<K> kind;
        const char* detail;
        bool cellular;
        bool metered;
    } cases[] = {
        {"no reading", std::nullopt, std::nullopt, "", false, false},
        {"satellite on cellular", NetworkLinkReading{Quality::good, true, false, false, true}, K::veryConstrained,
         "This iPhone reports a very constrained network, such as a satellite link.", true, true},
        {"satellite not metered", NetworkLinkReading{Quality::good, true, false, false, false}, K::veryConstrained,
         "This iPhone reports a very constrained network, such as a satellite link.", false, false},
        {"weak expensive wifi", NetworkLinkReading{Quality::minimal, false, true, true, false}, K::weakWiFi,
         "This iPhone reports a weak Wi-Fi link.", false, true},
        {"hotspot", NetworkLinkReading{Quality::good, false, true, true, false}, K::cellularOrExpensive,
         "This iPhone reports a metered network, such as a Personal Hotspot.", false, true},
        {"cellular", NetworkLinkReading{Quality::unknown, false, false, false, true}, K::cellularOrExpensive,
         "This iPhone is on cellular data.", true, true},
        {"weak but not wifi", NetworkLinkReading{Quality::minimal, false, false, false, false}, std::nullopt, "", false, false},
        {"moderate wifi", NetworkLinkReading{Quality::moderate, false, false, true, false}, std::nullopt, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hint = NetworkLinkHint::forReading(c.reading);
        ASSERT_EQ(hint.has_value(), c.kind.has_value());
        // Rows without a hint end here, since the fields below can be read only through a hint
        // that exists.
        if (!hint) continue;
        EXPECT_EQ(hint->kind, *c.kind);
        EXPECT_EQ(hint->detail, c.detail);
        EXPECT_EQ(hint->cellular, c.cellular);
        EXPECT_EQ(hint->metered, c.metered);
    }
    EXPECT_EQ(NetworkLinkHint::rawValue(K::cellularOrExpensive), "cellularOrExpensive");
}

TEST(NetworkPathWatcherTest, StartTwiceMakesOneMonitorAndPathsReachMain) {
    ManualExecutor main;
    test::FakeLocalLinkNetwork network;
    const NetworkInterface wlan{"wlan0", 3, InterfaceType::wifi};
    // The first path is the baseline and the second adds eth0, so two paths must give one change.
    network.initialPaths = {pathOver({wlan}), pathOver({wlan, {"eth0", 2, InterfaceType::wiredEthernet}})};
    auto watcher = std::make_shared<NetworkPathWatcher>(main, [&] { return network.makePathMonitor(); });
    int changes = 0;
    watcher->onChange = [&] { ++changes; };
    watcher->start();
    // A second start must not ask the factory for another monitor, or the paths would be delivered
    // twice.
    watcher->start();
    EXPECT_EQ(network.monitors.size(), 1u);
    // The queue hands both paths to main in order.
    while (main.pendingCount() < 2) std::this_thread::yield();
    // Draining before both paths are pending could run only the baseline and leave changes at 0,
    // hence the wait above.
    main.runUntilIdle();
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace morlane
