#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace morlane::testing {
namespace {

using K = HostPairingState::Kind;

TEST(HostViewStateOfTheModel, FollowsPairingFromCodeToExpiry) {
    ModelHarness t;
    t.probes->posting = false;
    t.defaults.set("setupAccessibilitySkipped", true);
    auto& m = t.build();
    t.listDisplays();
    HostViewState v = m.viewState();
    EXPECT_EQ(v.setupStep, HostSetupStep::pairPhone) << "skipped accessibility moves setup on";
    EXPECT_EQ(v.status, HostStatus::needsPhone);
    EXPECT_EQ(v.pairing, HostPairingState::of(K::idle));
    EXPECT_TRUE(v.canBeginPairing);
    EXPECT_EQ(v.displays, (std::vector<HostDisplayOption>{{1, m.displays()[0].name}, {2, m.displays()[1].name}}));
    EXPECT_EQ(v, m.viewState()) << "computing it twice changes nothing";

    m.beginPairing();
    ASSERT_TRUE(m.connection().hostPair());
    const double expires = m.connection().hostPair()->invitation.expires;
    v = m.viewState();
    EXPECT_EQ(v.pairing, HostPairingState::showingCode(m.pairingCode(), expires));
    EXPECT_EQ(v.status, HostStatus::pairing);

    // The code ran out before the poll noticed: shown as expired at once.
    t.h.main.clock().setWallDate(expires);
    v = m.viewState();
    EXPECT_EQ(v.pairing, HostPairingState::of(K::expired));
    EXPECT_EQ(v.status, HostStatus::needsPhone);
}

TEST(HostViewStateOfTheModel, APendingRemovalBlocksPairing) {
    ModelHarness t;
    t.removalStore->save(PendingHostRoomRemoval{
        {ServerDataRemovalRequest::Kind::room, "https://relay.example", std::string(64, 'a'), std::string(64, 'b')},
        false});
    auto& m = t.build();
    t.listDisplays();
    const HostViewState v = m.viewState();
    EXPECT_FALSE(v.canBeginPairing);
    EXPECT_TRUE(v.serverRemovalPending);
    EXPECT_EQ(v.serverRemovalMessage, "Room removal is pending. Sharing is off; retry from Server Data.");
}

}  // namespace
}  // namespace morlane::testing
