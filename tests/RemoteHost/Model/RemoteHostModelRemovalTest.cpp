/*
 * Checks the removal of a pairing's room from the signalling service, where a saved record carries
 * the request's proof across failures. A removal saves the record and turns sharing off before the
 * service answers; a confirmation clears the record and the stored pair, while an error keeps both
 * for a retry. The fake remover collects requests and answers when told, so a test can look at the
 * state in between. After an answer the harness has to run before the outcome is checked.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// A model paired through a TLS signalling service, so its room can be removed.
struct RoomHost : ModelHarness {
    HostPair pair;
    // The default address has capitals in its host, so the origin in the request shows whether the
    // host is lowercased.
    explicit RoomHost(std::string server = "wss://Relay.Example/signal") {
        pair = HostPair::create(server, "Desk", std::nullopt, h.wallNow());
        pair.paired = true;
        pair.phoneName = "Ana's phone";
        // Saved before the model is built, which then finds the pair in the store and starts out
        // paired.
        h.store->save(pair);
        build();
        listDisplays();
    }
    std::optional<PendingHostRoomRemoval> record() { return removalStore->read<PendingHostRoomRemoval>(); }
    bool pairStored() { return h.store->read<HostPair>().has_value(); }
};

TEST(RemoteHostModelRoomRemoval, TheServiceAnswerDecidesWhatIsLeft) {
    struct Case {
        const char* name;
        std::optional<ServerDataRemovalError::Kind> error;  // none: the service confirmed
        bool pending;
        bool pairKept;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {"confirmed", std::nullopt, false, false, "The service confirmed"},
        {"unavailable", ServerDataRemovalError::Kind::unavailable, true, true, "Room removal is still pending: "},
        {"refused", ServerDataRemovalError::Kind::unauthorized, true, true, "Room removal is still pending: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomHost t;
        ASSERT_TRUE(t.m().paired());
        t.m().removeServerRoom();
        ASSERT_EQ(t.remover->requests.size(), 1u);
        const auto& sent = t.remover->requests[0];
        EXPECT_EQ(sent.serviceOrigin, "https://relay.example");
        EXPECT_EQ(sent.identifier, t.pair.invitation.room);
        EXPECT_EQ(sent.proof, t.pair.hostToken);
        ASSERT_TRUE(t.record()) << "the proof is saved before anything is sent";
        EXPECT_FALSE(t.m().wantsSharing());
        EXPECT_TRUE(t.m().serverRemovalBusy());

        t.m().removeServerRoom();
        EXPECT_EQ(t.remover->requests.size(), 1u) << "one removal at a time";

        t.remover->answer(c.error ? std::optional<ServerDataRemovalError>(ServerDataRemovalError(*c.error)) : std::nullopt);
        t.h.run();
        EXPECT_FALSE(t.m().serverRemovalBusy());
        EXPECT_EQ(t.m().serverRemovalPending(), c.pending);
        EXPECT_EQ(t.record().has_value(), c.pending);
        if (c.pending) {
            EXPECT_FALSE(t.record()->serverConfirmed);
        }
        EXPECT_EQ(t.pairStored(), c.pairKept);
        // rfind with position 0 can match at the start alone, so this is a prefix test; the rest
        // of the message is left open.
        EXPECT_EQ(t.m().serverRemovalMessage().value_or("").rfind(c.messageStart, 0), 0u) << *t.m().serverRemovalMessage();
        EXPECT_FALSE(t.m().wantsSharing());
    }
}

TEST(RemoteHostModelRoomRemoval, ARetrySendsTheSavedProofAgain) {
    RoomHost t;
    t.m().removeServerRoom();
    t.remover->answer(ServerDataRemovalError(ServerDataRemovalError::Kind::unavailable));
    t.h.run();
    t.m().removeServerRoom();
    ASSERT_EQ(t.remover->requests.size(), 2u);
    EXPECT_EQ(t.remover->requests[1].proof, t.remover->requests[0].proof);
    t.remover->answer(std::nullopt);
    t.h.run();
    EXPECT_FALSE(t.m().serverRemovalPending());
    EXPECT_FALSE(t.pairStored());
}

TEST(RemoteHostModelRoomRemoval, APlainLoopbackServiceHasNoRoomToRemove) {
    RoomHost t("ws://127.0.0.1:9/signal");
    t.m().removeServerRoom();
    EXPECT_TRUE(t.remover->requests.empty());
    EXPECT_FALSE(t.record());
    EXPECT_EQ(t.m().serverRemovalMessage(), "No HTTPS service room is available. Remove Phone only forgets local pairing.");
}

TEST(RemoteHostModelRoomRemoval, CancelDropsOnlyAnUnconfirmedRemoval) {
    struct Case {
        const char* name;
        bool confirmed;
        bool pendingAfter;
    };
    // A confirmed removal has already taken the room from the service, so cancelling must not
    // forget it: the local cleanup is still owed.
    for (const auto& c : {Case{"unconfirmed", false, false}, Case{"confirmed", true, true}}) {
        SCOPED_TRACE(c.name);
        RoomHost t;
        const PendingHostRoomRemoval saved{{ServerDataRemovalRequest::Kind::room, "https://relay.example",
                                            t.pair.invitation.room, t.pair.hostToken},
                                           c.confirmed};
        t.removalStore->save(saved);
        // The record was written straight to the store, so the model has to be told to read it
        // before there is anything to cancel.
        t.m().loadPendingServerRemoval();
        ASSERT_TRUE(t.m().serverRemovalPending());

        t.m().cancelServerRemoval();
        t.h.run();
        EXPECT_EQ(t.m().serverRemovalPending(), c.pendingAfter);
        EXPECT_EQ(t.record().has_value(), c.pendingAfter);
        EXPECT_TRUE(t.pairStored()) << "the local pair stays";
        EXPECT_FALSE(t.m().wantsSharing()) << "sharing stays off until resumed";

        // Sharing resumes once nothing is pending: it comes back on in the unconfirmed case and
        // stays off in the confirmed one.
        t.m().resumeSharing();
        t.h.run();
        EXPECT_EQ(t.m().wantsSharing(), !c.pendingAfter);
    }
}

TEST(RemoteHostModelRoomRemoval, TheCleanupKeepsAPairOfAnotherRoom) {
    RoomHost t;
    // The room made of sixty-four 'b' differs from that of the stored pair, so a cleanup for it
    // must not delete the pair.
    ServerDataRemovalRequest other{ServerDataRemovalRequest::Kind::room, "https://relay.example", std::string(64, 'b'),
                                   std::string(64, 'c')};
    try {
        t.m().finishConfirmedServerRemoval(other);
        FAIL() << "expected the cleanup to stop";
    } catch (const HostRoomRemovalCleanupError& error) {
        EXPECT_EQ(error.kind(), HostRoomRemovalCleanupError::Kind::pairingChanged);
    }
    EXPECT_TRUE(t.pairStored());
    EXPECT_TRUE(t.m().paired());
}

}  // namespace
}  // namespace morlane::testing
