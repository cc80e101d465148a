// A first pairing as the host runs it, against a phone built on the same key schedule in the
// phone role: every step of the exchange, the owner's decision and the removal of the pairing.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// Drives a host through first pairing by delivering phone messages to the cloud transport, then
// reads back what the host sent, its status text and the stored record. The pairing fixture stops
// at a registered host showing a code. From there challenge() has to run before prove(), because
// the phone derives its keys from the challenge, and approve() or decline() settles the outcome.
// The later tests start from an already stored pairing to cover replacing a code, removing the
// pairing and recording the phone's name. The string below is the shared status of a bad
// confirmation and of an approval that timed out.
const std::string kInterrupted = "Pairing was interrupted. Create a fresh code.";

// A host showing a fresh pairing code, registered, with a route, and a phone that scanned it.
struct Pairing : Harness {
    PairInvitation shown;
    // Held by pointer because the phone is built from the invitation, which exists only once the
    // constructor body has called createPair.
    std::unique_ptr<EnrollingPhone> phone;

    explicit Pairing(std::vector<std::string> features = {}) {
        shown = c().createPair("ws://127.0.0.1:9/signal", "Desk");
        registerHost();
        cloud->deliver(routeMessage("remote"));
        phone = std::make_unique<EnrollingPhone>(shown, "Ana's phone", std::move(features));
    }
    // Each call returns only what the host sent since the last one, which is why a test can expect
    // an empty result right after challenge().
    std::vector<ProtectedMessage> out() { return hostMessages(phone->side); }

    // Request and challenge; the phone derives its keys.
    void challenge() {
        cloud->deliver(phone->requestMessage());
        const auto sent = out();
        // A fatal assertion in a helper returns from the helper only, so callers wrap these calls
        // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].kind, "enrollmentChallenge");
        EXPECT_EQ(sent[0].sequence, 0u);
        phone->challenged(sent[0], wallNow());
    }
    // Proof and the host's confirmation, checked by the phone.
    void prove() {
        cloud->deliver(phone->proofMessage());
        // The order matters: the proof is built before the phone switches keys, and the host's
        // answer is read after the switch.
        phone->useSessionKey();
        const auto sent = out();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].kind, "enrollmentReady");
        EXPECT_TRUE(phone->keys->confirms(*sent[0].body, PairEnrollment::hostRole));
    }
};

TEST(CoordinatorEnrollmentTest, FirstPairingStepByStep) {
    Pairing h({"blocker.2", "input.causal.1"});
    EXPECT_EQ(h.c().status(), "Ready for your paired phone");
    ASSERT_NO_FATAL_FAILURE(h.challenge());
    EXPECT_EQ(h.c().peerFeatures(), (std::set<std::string>{"blocker.2", "input.causal.1"}));
    // A request alone must not ask the owner for anything; approval opens only once the proof has
    // been checked.
    EXPECT_FALSE(h.c().awaitingApproval());

    ASSERT_NO_FATAL_FAILURE(h.prove());
    EXPECT_TRUE(h.c().awaitingApproval());
    EXPECT_EQ(h.c().pairingComparisonCode(), h.phone->keys->comparisonCode);  // the same code on both screens
    EXPECT_EQ(h.c().pendingPairingPhoneName(), "Ana's phone");
    EXPECT_EQ(h.c().status(), "Compare the codes, then allow this phone on your computer");

    h.c().approve();
    const auto sent = h.out();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "accepted");
    // The enrollment messages went out with sequence 0 and used up no numbers, so the first
    // counted message of the session is 1.
    EXPECT_EQ(sent[0].sequence, 1u);
    // The body of "accepted" is the lasting invitation that replaces the scanned code. Its key and
    // token match the ones the phone derived for itself, and its expiry is the distant future.
    const PairInvitation trust = PairInvitation::fromJson(parseJson(toString(*sent[0].body)));
    EXPECT_EQ(trust.key, h.phone->keys->trustKey);
    EXPECT_EQ(trust.token, h.phone->keys->trustToken);
    EXPECT_EQ(trust.version, 1);
    EXPECT_EQ(trust.expires, PairInvitation::distantFuture);
    EXPECT_EQ(h.c().status(), "Connecting live desktop…");
    EXPECT_FALSE(h.c().pairingComparisonCode());
    EXPECT_FALSE(h.c().awaitingApproval());

    const HostPair stored = HostPair::fromJson(parseJson(toString(*h.store->data)));
    EXPECT_TRUE(stored.paired);
    // The stored record has to equal what the phone was sent, or the two sides would hold
    // different credentials at the next connection.
    EXPECT_EQ(stored.invitation, trust);
    EXPECT_EQ(stored.phoneName, "Ana's phone");
    EXPECT_EQ(h.c().peerName(), "Ana's phone");  // the first session already names its phone

    // The session continues under the session key with the acknowledgement.
    h.cloud->deliver(h.phone->side.message("acceptedAck", toBytes(R"({"name":"Ana's phone"})")));
    EXPECT_EQ(h.engine->made.size(), 1u);
}

TEST(CoordinatorEnrollmentTest, OutOfPlaceEnrollmentMessagesAreIgnored) {
    Pairing h;
    // A non-zero sequence is stale.
    h.cloud->deliver(h.phone->side.message("enrollmentRequest", PairEnrollment::encoded(h.phone->request), 3));
    EXPECT_TRUE(h.out().empty());
    ASSERT_NO_FATAL_FAILURE(h.challenge());
    // A second request while the hand-shake runs is stale; so is an unknown enrollment kind.
    h.cloud->deliver(h.phone->requestMessage());
    h.cloud->deliver(h.phone->side.message("enrollmentHello", std::nullopt, 0));
    EXPECT_TRUE(h.out().empty());
    ASSERT_NO_FATAL_FAILURE(h.prove());
    // The proof twice: stale.
    h.cloud->deliver(h.phone->proofMessage());
    EXPECT_TRUE(h.out().empty());
    // The ignored messages leave the exchange where it was: prove() still succeeded after them,
    // and the owner's decision is still pending.
    EXPECT_TRUE(h.c().awaitingApproval());
}

TEST(CoordinatorEnrollmentTest, TamperedConfirmationKillsTheCode) {
    Pairing h;
    ASSERT_NO_FATAL_FAILURE(h.challenge());
    h.cloud->deliver(h.phone->proofMessage(true));
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), kInterrupted);
    EXPECT_FALSE(h.c().awaitingApproval());
    const HostPair stored = HostPair::fromJson(parseJson(toString(*h.store->data)));
    EXPECT_FALSE(stored.paired);
    // The stored invitation itself no longer validates, so the code stays dead for whoever reads
    // the record later, not just for this coordinator.
    EXPECT_THROW(stored.invitation.validate(h.wallNow(), true), RemoteError);
    // The dead code cannot start a registration, and a fresh phone cannot enrol with it.
    h.c().start(true);
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), RemoteError::invalidPairing().errorDescription());
}

TEST(CoordinatorEnrollmentTest, ApprovalTimeOutIsCappedByTheInvitation) {
    struct Row {
        // The wait is the smaller of 60 s and what is left of the invitation. After 100 s, 20 s
        // remain, so the wait is 20 s; after 10 s, 110 s remain, so it is 60 s.
        std::chrono::seconds elapsedBeforeProof;  // of the invitation's 120 s
        std::chrono::seconds expectedWait;
    };
    for (const Row& row : {Row{100s, 20s}, Row{10s, 60s}}) {
        SCOPED_TRACE(row.expectedWait.count());
        Pairing h;
        // One second is kept back to pass between challenge and proof. In the 60 s row this shows
        // that the wait runs from the proof: counted from the challenge, it would end a second
        // early.
        h.main.advance(row.elapsedBeforeProof - 1s);
        ASSERT_NO_FATAL_FAILURE(h.challenge());
        h.main.advance(1s);
        ASSERT_NO_FATAL_FAILURE(h.prove());
        // Checks one millisecond before the deadline and then the deadline itself, so a wait that
        // is too short or too long fails.
        h.main.advance(row.expectedWait - 1ms);
        EXPECT_TRUE(h.c().awaitingApproval());
        h.main.advance(1ms);
        EXPECT_FALSE(h.c().awaitingApproval());
        EXPECT_TRUE(h.c().stopped());
        EXPECT_EQ(h.c().status(), kInterrupted);
    }
}

TEST(CoordinatorEnrollmentTest, ApproveAfterTheInvitationLapsed) {
    Pairing h;
    ASSERT_NO_FATAL_FAILURE(h.challenge());
    ASSERT_NO_FATAL_FAILURE(h.prove());
    // Only the wall date moves, by more than the invitation's 120 s, so approve() has to check the
    // expiry itself and cannot count on the timer.
    h.main.clock().setWallDate(h.wallNow() + 200);  // the invitation lapsed; the timer has not fired
    EXPECT_TRUE(h.c().awaitingApproval());
    h.c().approve();
    EXPECT_EQ(h.c().status(), "Pairing expired. Create a fresh code.");
    EXPECT_TRUE(h.out().empty());
}

TEST(CoordinatorEnrollmentTest, DeclineBeforeAndAfterTheProof) {
    Pairing before;
    // No phone has sent a request yet, so there is nobody to tell and the decline only changes the
    // host's own state.
    before.c().decline();
    EXPECT_EQ(before.c().status(), "Pairing was declined on the computer. Create a fresh code.");
    EXPECT_TRUE(before.out().empty());

    Pairing after;
    ASSERT_NO_FATAL_FAILURE(after.challenge());
    ASSERT_NO_FATAL_FAILURE(after.prove());
    after.c().decline();
    const auto sent = after.out();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "enrollmentDeclined");
    // The refusal belongs to the enrollment exchange, so it carries sequence 0 like the challenge,
    // and it has no body.
    EXPECT_EQ(sent[0].sequence, 0u);
    EXPECT_FALSE(sent[0].body);
    EXPECT_EQ(after.c().status(), "Pairing was declined on the computer. Create a fresh code.");
    const HostPair stored = HostPair::fromJson(parseJson(toString(*after.store->data)));
    // Declining leaves an expiry in the past in the stored record, so the same code cannot be
    // picked up again.
    EXPECT_LT(stored.invitation.expires, after.wallNow());
}

TEST(CoordinatorEnrollmentTest, CreatePairRules) {
    Harness h;
    h.storePaired();
    h.registerHost();
    h.defaults.set(RemoteCoordinator::disableComparisonEnrollmentKey, true);
    // The refusal has to come before anything is torn down; otherwise a failed attempt to make a
    // code would cost the owner the running session.
    EXPECT_THROW(h.c().createPair("ws://127.0.0.1:9/signal", "Desk"), RemoteError);
    EXPECT_FALSE(h.c().stopped());  // a running session is not stopped
    h.defaults.remove(RemoteCoordinator::disableComparisonEnrollmentKey);

    const PairInvitation first = h.c().createPair("ws://127.0.0.1:9/signal", "Desk");
    const PairInvitation second = h.c().createPair("ws://127.0.0.1:9/signal", "Desk");
    EXPECT_NE(first.token, second.token);
    // The newer code replaces the older one both in the store and in the coordinator, so at most
    // one code is live.
    EXPECT_EQ(HostPair::fromJson(parseJson(toString(*h.store->data))).invitation, second);
    EXPECT_EQ(h.c().invitation(), second);
    // Only the second code enrols: a phone holding the first one cannot open anything.
    h.registerHost();
    EnrollingPhone stale(first, "Old");
    h.cloud->deliver(stale.requestMessage());
    EXPECT_TRUE(h.hostMessages(stale.side).empty());
}

TEST(CoordinatorEnrollmentTest, RevokeWithItsFailureDetail) {
    struct Row {
        const char* name;
        std::optional<std::int32_t> deleteStatus;
        // The delete reports success but the record is still there, which revoke() can notice only
        // by looking again afterwards.
        bool leavesRecord;
        bool removed;
        std::optional<std::string> detail;
        std::string status;
    };
    const std::vector<Row> rows = {
        {"gone", std::nullopt, false, true, std::nullopt, "Pairing removed. Old credentials no longer work."},
        {"keychain refuses", -25244, false, false, "delete:-25244", RemoteError::keychain(-25244).errorDescription()},
        {"record remains", std::nullopt, true, false, "verify:record-remains",
         "Pairing could not be removed. Try removing it again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.storePaired();
        h.registerHost();
        h.store->deleteStatus = row.deleteStatus;
        h.store->deleteLeavesRecord = row.leavesRecord;
        EXPECT_EQ(h.c().revoke(), row.removed);
        // The host stops in every row, even when the credentials could not be deleted.
        EXPECT_TRUE(h.c().stopped());
        EXPECT_EQ(h.c().pairingRemovalFailure(), row.detail);
        EXPECT_EQ(h.c().status(), row.status);
        // After a failed removal the invitation is kept, so the owner can try again; it is gone
        // only when the removal succeeded.
        EXPECT_EQ(h.c().invitation().has_value(), !row.removed);
        EXPECT_TRUE(h.cloud->sent.size() == 0 || h.cloud->sent.back().type != "signal");  // nothing told to the phone
    }
}

TEST(CoordinatorEnrollmentTest, PeerNameIsWrittenOnlyWhenItChanges) {
    Harness h;
    h.storePaired();  // stored name "Ana's phone"
    h.registerHost();
    h.cloud->deliver(h.routeMessage("remote"));
    // The baseline is taken after the setup, so only writes caused by the acknowledgements are
    // counted.
    const int saves = h.store->saves;
    PhoneSide phone = h.openSession();
    h.cloud->deliver(phone.message("acceptedAck", toBytes(R"({"name":"Ana's phone"})")));
    EXPECT_EQ(h.store->saves, saves);
    // Ends the first session so the same registered host can take a second hand-shake, this time
    // with a different name.
    h.c().peerDisconnected();
    PhoneSide again = h.openSession();
    h.cloud->deliver(again.message("acceptedAck", toBytes(R"({"name":"Bea"})")));
    EXPECT_EQ(h.store->saves, saves + 1);
    EXPECT_EQ(h.c().peerName(), "Bea");
}

}  // namespace
}  // namespace morlane::testing
