// Coordinator state, published status, registration, reconnect back-off and session end, in
// virtual time.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using Published = RemoteCoordinator::Published;

// The observer reads status() from inside the notification and gets the text that is about to be
// replaced. With an empty store, restore() writes the "get started" text, the first start(true)
// writes "Pair with your computer first" and the second writes it again, so the three recorded
// values are those standing before these three writes. An equal write therefore still notifies,
// although it adds no log entry.
TEST(CoordinatorLifecycleTest, FreshObjectAndNotificationBeforeChange) {
    Harness h;
    EXPECT_EQ(h.c().status(), "Not connected");
    EXPECT_EQ(h.c().diagnostics(), "Route not measured");
    EXPECT_TRUE(h.c().stopped());
    EXPECT_FALSE(h.c().lastSessionFailure());

    std::vector<std::string> seenBefore;
    h.c().observe([&](Published which) {
        if (which == Published::status) seenBefore.push_back(h.c().status());
    });
    h.c().restore();  // nothing stored
    EXPECT_EQ(h.c().status(), "Pair with your computer to get started");
    h.c().start(true);
    h.c().start(true);
    EXPECT_EQ(seenBefore, (std::vector<std::string>{"Not connected", "Pair with your computer to get started",
                                                    "Pair with your computer first"}));
    // The same text written twice is logged once.
    EXPECT_EQ(h.statusTrail(), (std::vector<std::string>{"Pair with your computer to get started", "Pair with your computer first"}));
}

TEST(CoordinatorLifecycleTest, RestoreAndStartRefusals) {
    Harness h;
    h.storePaired();
    EXPECT_EQ(h.c().status(), "Ready to connect");
    EXPECT_EQ(h.c().peerName(), "Ana's phone");

    // A startAllowed that returns false makes start() give up before a transport is asked to
    // connect and before the media engine is prepared; the reason for the refusal goes into the
    // status.
    h.c().startAllowed = [] { return false; };
    h.c().start(true);
    EXPECT_EQ(h.c().status(), "Server removal is pending. Retry or cancel removal first.");
    EXPECT_TRUE(h.cloud->connects.empty());
    // An empty startAllowed counts as permission, so the next start(true) goes through to the
    // cloud transport.
    h.c().startAllowed = nullptr;
    // Nothing of the media engine is readied before the host listens for a phone.
    EXPECT_EQ(h.engine->prepared, 0);

    h.c().start(true);
    EXPECT_EQ(h.engine->prepared, 1);
    EXPECT_EQ(h.c().status(), "Connecting securely…");
    ASSERT_EQ(h.cloud->connects.size(), 1u);
    EXPECT_EQ(h.cloud->connects[0].features, (std::vector<std::string>{"renew.1", "route.1", "guest-v1"}));
    EXPECT_TRUE(h.cloud->connects[0].hostToken.has_value());

    // An unreadable keychain item: its error text becomes the status.
    Harness broken;
    // The exact text is not pinned because it comes from the error raised for the bad data. The
    // test asks that it replaced the initial status and that no invitation was taken from the
    // record.
    broken.store->data = toBytes("not json");
    broken.c().restore();
    EXPECT_NE(broken.c().status(), "Not connected");
    EXPECT_FALSE(broken.c().invitation());
}

TEST(CoordinatorLifecycleTest, LocalOnlyModeSwitchAndPairingDataCheck) {
    Harness h;
    // The argument decides whether the stored record can serve local-only mode: with false,
    // start(true) in that mode is refused with localPairingRefreshRequired and the coordinator
    // stays stopped; with true, further down, it connects.
    h.storePaired(false);
    h.c().setLocalOnly(false);  // the current value: nothing happens
    EXPECT_EQ(h.c().status(), "Ready to connect");
    EXPECT_EQ(h.cloud->closes, 0);

    h.c().setLocalOnly(true);
    EXPECT_EQ(h.c().status(), "Ready to connect on this local network");
    EXPECT_EQ(h.cloud->closes, 1);  // the stop closed the transport active then
    h.c().start(true);
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), RemoteError::localPairingRefreshRequired().errorDescription());

    Harness lan;
    lan.storePaired(true);
    lan.c().setLocalOnly(true);
    lan.c().start(true);
    // In local-only mode the connection goes to the LAN transport and the cloud transport stays
    // untouched. The feature list is the cloud one without "guest-v1".
    ASSERT_EQ(lan.lan->connects.size(), 1u);
    EXPECT_EQ(lan.lan->connects[0].features, (std::vector<std::string>{"renew.1", "route.1"}));
    EXPECT_TRUE(lan.cloud->connects.empty());
}

TEST(CoordinatorLifecycleTest, ReconnectDelaysDoubleUpToTheCap) {
    Harness h;
    h.storePaired();
    h.c().start(true);
    // The delay starts at half a second and doubles with each loss in a row. After 32 the next
    // doubling would give 64, which the cap turns into 60; the second 60 shows that the delay then
    // stays there.
    const std::vector<double> expected{0.5, 1, 2, 4, 8, 16, 32, 60, 60};
    for (double seconds : expected) {
        const std::size_t connects = h.cloud->connects.size();
        h.cloud->drop("network connection lost");
        EXPECT_EQ(h.c().status(), "Connection interrupted · retrying…");
        EXPECT_TRUE(h.c().reconnecting());
        // A second loss while a reconnect is scheduled changes nothing.
        h.cloud->drop("again");
        // A floating-point duration does not convert implicitly to an integral one, hence the
        // cast; 0.5 becomes exactly 500,000,000 ns.
        const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        // Stopping 1 ms short and then stepping over the edge pins the delay from both sides: no
        // connect just before it, one at it. A second drop that counted as a new loss would break
        // this count or move the delay to the next step.
        h.main.advance(delay - 1ms);
        EXPECT_EQ(h.cloud->connects.size(), connects) << seconds;
        h.main.advance(1ms);
        EXPECT_EQ(h.cloud->connects.size(), connects + 1) << seconds;
        EXPECT_EQ(h.c().status(), "Connecting securely…");
    }
    // The reason of the loss that scheduled the reconnect stands.
    EXPECT_EQ(h.c().signalingLossReason(), "network connection lost");
}

TEST(CoordinatorLifecycleTest, BoundedBudgetEndsWithTheFinalStatus) {
    // With a limit of 2, the first loss reconnects after 0.5 s and the second after 1 s. The third
    // finds the budget used up, so the coordinator stops at once with the final status instead of
    // scheduling a timer.
    RemoteCoordinator::Configuration bounded;
    bounded.retriesIndefinitely = false;
    bounded.retryLimit = 2;
    Harness h(bounded);
    h.storePaired();
    h.c().start(true);
    h.cloud->drop("lost");
    h.main.advance(500ms);
    h.cloud->drop("lost");
    h.main.advance(1s);
    EXPECT_FALSE(h.c().stopped());
    h.cloud->drop("lost");
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), "Connection lost. Tap Connect to try again.");
}

// Registering does not clear the retry count by itself; the registration has to last 5 s. Here the
// first loss makes the count 1, the loss after 4 s makes it 2 with a delay of 1 s, and the full 5
// s bring it back to 0. The last loss then waits 0.5 s again, the first step of the back-off.
TEST(CoordinatorLifecycleTest, StableRegistrationResetsTheBudget) {
    Harness h;
    h.storePaired();
    h.registerHost();
    h.cloud->drop("lost");
    h.main.advance(500ms);  // attempt 1 after 0.5 s
    RelayMessage registered;
    registered.type = "registered";
    h.cloud->deliver(registered);
    h.main.advance(4s);  // lost within 5 s: the doubling continues
    h.cloud->drop("lost");
    EXPECT_EQ(h.c().retryCount(), 2);
    h.main.advance(1s);
    h.cloud->deliver(registered);
    h.main.advance(5s);  // 5 s of stable registration
    EXPECT_EQ(h.c().retryCount(), 0);
    const std::size_t connects = h.cloud->connects.size();
    h.cloud->drop("lost");
    h.main.advance(500ms);
    EXPECT_EQ(h.cloud->connects.size(), connects + 1);
}

TEST(CoordinatorLifecycleTest, HandshakeTimeouts) {
    // A service that takes the connection but never registers the host (a stalled relay) is a
    // lost connection: each time-out goes through the back-off and the host keeps trying.
    Harness h;
    h.storePaired();
    h.c().start(true);
    // Each round begins right after a connect, so the 20 s are measured from that connect. The
    // time-out counts as a loss and takes the next back-off step, which is why the three delays
    // double from one round to the next.
    for (const auto delay : {500ms, 1000ms, 2000ms}) {
        const std::size_t connects = h.cloud->connects.size();
        h.main.advance(20s);
        EXPECT_FALSE(h.c().stopped());
        EXPECT_TRUE(h.c().reconnecting());
        EXPECT_EQ(h.c().status(), "Connection interrupted · retrying…");
        h.main.advance(delay);
        EXPECT_EQ(h.cloud->connects.size(), connects + 1) << "no reconnect " << delay.count() << " ms after a time-out";
    }
    // The log names this platform as the status texts do.
    EXPECT_TRUE(h.logs->contains("Check that the computer is awake"));
    EXPECT_FALSE(h.logs->contains("the Mac"));

    // While registered, a hand-shake that stalls drops the phone and keeps the registration.
    Harness r;
    r.storePaired();
    r.registerHost();
    r.cloud->deliver(r.routeMessage("remote"));
    // The same 20 s limit applies to the session hand-shake, but here the host is registered. The
    // session id is cleared and the status returns to the waiting text, without a reconnect or a
    // stop.
    PhoneSide phone = r.openSession();
    EXPECT_EQ(r.c().status(), "Connecting live desktop…");
    r.main.advance(20s);
    EXPECT_FALSE(r.c().stopped());
    EXPECT_TRUE(r.c().hostRegistered());
    EXPECT_EQ(r.c().status(), "Ready for your paired phone");
    EXPECT_TRUE(r.c().session().empty());
}

// A peer going offline normally leaves the registration in place. Here the connection was
// registered with the old invitation while restore() has loaded another, so the coordinator treats
// the message as a lost connection, waits the first 0.5 s step and connects again with the new
// invitation.
TEST(CoordinatorLifecycleTest, PeerLeavingAfterThePairingChangedReconnects) {
    Harness h;
    h.storePaired();
    h.registerHost();
    // The pairing was replaced while registered (a later restore found another record).
    HostPair other = HostPair::create("ws://127.0.0.1:9/signal", "Desk", std::nullopt, h.wallNow());
    other.paired = true;
    other.invitation.version = 1;
    other.invitation.expires = PairInvitation::distantFuture;
    h.store->save(other);
    h.c().restore();
    RelayMessage gone;
    gone.type = "peer";
    gone.online = false;
    h.cloud->deliver(gone);
    EXPECT_EQ(h.c().status(), "Connection interrupted · retrying…");
    h.main.advance(500ms);
    ASSERT_EQ(h.cloud->connects.size(), 2u);
    EXPECT_EQ(h.cloud->connects[1].invitation, other.invitation);
}

// No session or connection exists yet, and stop() still closes the transport in use. That is the
// cloud one, as local-only mode was not switched on.
TEST(CoordinatorLifecycleTest, StopClosesOnlyTheActiveTransport) {
    Harness h;
    h.c().stop();
    EXPECT_EQ(h.c().status(), "Disconnected");
    EXPECT_EQ(h.cloud->closes, 1);
    EXPECT_EQ(h.lan->closes, 0);
}

// onEnded runs even though no session was open. Its nested resetSession() must return without
// calling onEnded again; otherwise the two would call each other without end. The count of 1 shows
// that the inner call stopped there.
TEST(CoordinatorLifecycleTest, ResetFromInsideOnEndedReturnsAtOnce) {
    Harness h;
    int inner = 0;
    h.c().onEnded = [&] {
        ++inner;
        h.c().resetSession();
    };
    h.c().resetSession();
    EXPECT_EQ(inner, 1);
}

// createPair() leaves a pairing that no phone has completed, and for such a pairing a loss skips
// the back-off and stops the coordinator. The stored record is kept with the same token but with
// an expiry before the current time, so the QR already shown can no longer count as current.
TEST(CoordinatorLifecycleTest, FailDuringAnUnfinishedPairingExpiresTheStoredInvitation) {
    Harness h;
    const PairInvitation shown = h.c().createPair("ws://127.0.0.1:9/signal", "Desk");
    h.c().start(true);
    h.cloud->drop("lost");
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), "Pairing was interrupted. Scan a fresh QR to try again.");
    const auto stored = h.store->read<HostPair>();
    ASSERT_TRUE(stored);
    EXPECT_LT(stored->invitation.expires, h.wallNow());
    EXPECT_EQ(stored->invitation.token, shown.token);
}

TEST(CoordinatorLifecycleTest, LastSessionFailureOutlivesTheNextSession) {
    Harness h;
    h.storePaired();
    h.registerHost();
    RelayMessage online;
    online.type = "peer";
    online.online = true;
    // Without a route message the arriving phone gets no session. The refusal is recorded in
    // lastSessionFailure() while the registration stays, so the status is the waiting text.
    // Opening a session later does not clear the recorded failure.
    h.cloud->deliver(online);  // no route policy yet
    const std::string text = "The connection service did not authorize this route. Update Morlane and retry.";
    EXPECT_EQ(h.c().lastSessionFailure(), text);
    EXPECT_EQ(h.c().status(), "Ready for your paired phone");
    h.cloud->deliver(h.routeMessage("remote"));
    PhoneSide phone = h.openSession();
    EXPECT_EQ(h.c().lastSessionFailure(), text);
}

TEST(CoordinatorLifecycleTest, RequestedEndStopsInsteadOfStayingRegistered) {
    Harness h;
    h.storePaired();
    h.registerHost();
    h.cloud->deliver(h.routeMessage("remote"));
    PhoneSide phone = h.openSession();
    h.connectMedia(phone);
    // requestEnd() alone stops nothing; it changes what the next end of the session leads to.
    // Without it, "disconnected" would leave the host registered and waiting for the phone.
    h.c().requestEnd();
    h.media().onState("disconnected");
    h.run();
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), "Disconnected");
    EXPECT_FALSE(h.c().retryPending());

    // A loss of the signalling connection with an end requested stops too, without a reconnect.
    Harness l;
    l.storePaired();
    l.registerHost();
    l.c().requestEnd();
    l.cloud->drop("lost");
    EXPECT_TRUE(l.c().stopped());
    EXPECT_FALSE(l.c().retryPending());
    // start() withdraws the request.
    l.c().start(true);
    EXPECT_FALSE(l.c().endRequested());
}

TEST(CoordinatorLifecycleTest, CloseReasonIsSanitizedBeforeItIsLogged) {
    Harness h;
    h.storePaired();
    h.c().start(true);
    h.cloud->drop("closed by wss://relay.example.net/signal?token=abc for 203.0.113.9");
    // The flag keeps the test from passing on an empty search: with no "connectionLost:" record,
    // the loop would check nothing. The rfind with position 0 tests whether the message starts
    // with that prefix.
    bool found = false;
    for (const auto& record : h.logs->records()) {
        if (record.message.rfind("connectionLost:", 0) != 0) continue;
        found = true;
        EXPECT_EQ(record.message.find("203.0.113.9"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("relay.example.net"), std::string::npos) << record.message;
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace morlane::testing

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

TEST(CoordinatorLifecycleTest, PendingTimersAndLateEventsOfADestroyedCoordinatorDoNothing) {
    Harness h;
    h.storePaired();
    h.registerHost(RenewalOffer{1, 600, 1, 3600});
    h.cloud->deliver(h.routeMessage("local"));
    PhoneSide phone = h.openSession();
    h.cloud->deliver(phone.message("acceptedAck", toBytes(R"({"name":"Ana's phone"})")));
    // The handlers are copied while the coordinator exists, so the test can call them after its
    // destruction whatever happens to the transport's own slots.
    auto onMessage = h.cloud->onMessage;
    auto onClose = h.cloud->onClose;
    h.coordinator.reset();  // hand-shake, renewal, stability and route timers are pending; a proof is being built
    // The builder queued by the acknowledgement runs here for the first time, when its coordinator
    // is already gone. It has to close the proof it made, since nobody is left to take it over.
    h.proofQueue.runUntilIdle();
    const std::size_t sent = h.cloud->sent.size();
    // Two minutes pass the 20 s hand-shake limit and the 5 s stability period, so those timers
    // would have fired by now. A callback that still reached into the destroyed coordinator would
    // show here.
    h.main.advance(120s);
    RelayMessage registered;
    registered.type = "registered";
    onMessage(registered);
    onClose();
    ASSERT_EQ(h.proofs.size(), 1u);
    EXPECT_EQ(h.proofs[0]->closes, 1);  // the finished preparation closed its proof
    EXPECT_EQ(h.cloud->sent.size(), sent);  // no renewal went out
}

}  // namespace
}  // namespace morlane::testing
