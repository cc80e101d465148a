// Relay messages: one transcript row per message type (message in → status, published fields,
// messages out), then the route policy, LAN owner admission and guest rules.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"
#include "RemoteShared/Pairing/LocalOwnerChallenge.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The general failure for a message that breaks the protocol. It is expected in lastSessionFailure
// while the status stays kReady, because such a message fails the session and leaves the host
// registered.
const std::string kSecure = "Secure connection failed. Reconnect or pair again on your computer.";
const std::string kReady = "Ready for your paired phone";

RelayMessage typed(const std::string& type) {
    RelayMessage m;
    m.type = type;
    return m;
}

// Builds a list of the wanted size. The first URL of each server is a TURN one and the rest are
// STUN, so a list with at least one URL per server can count as having a relay. Leaving out the
// policy sends none.
RelayMessage ice(std::size_t servers, std::size_t urls, std::optional<std::string> policy) {
    RelayMessage m = typed("ice");
    std::vector<ICEServerConfiguration> list;
    for (std::size_t i = 0; i < servers; ++i) {
        ICEServerConfiguration server;
        for (std::size_t u = 0; u < urls; ++u) server.urls.push_back(u == 0 ? "turn:192.0.2.1:3478" : "stun:192.0.2.1");
        list.push_back(server);
    }
    m.servers = list;
    m.policy = std::move(policy);
    return m;
}

// One message and the full state expected after it. An empty failure means that none may be
// recorded, and an empty check is skipped.
struct Row {
    const char* name;
    std::function<RelayMessage(Harness&)> message;
    std::string status;
    std::optional<std::string> failure;
    bool stopped = false;
    // True by default because the harness registers the host before the message is delivered. The
    // rows that stop or drop the connection set it to false.
    bool registered = true;
    std::vector<std::string> out;  // relay message types the host sent in answer
    std::function<void(Harness&)> check;
};

// The rows fall into four outcomes: the message is taken, it is ignored without a trace, it fails
// the session but leaves the host registered, or it ends the connection. Every row also expects
// that the host sends nothing in answer.
TEST(CoordinatorRelayTest, TranscriptOfEveryMessageType) {
    const std::vector<Row> rows = {
        {"registered", [](Harness&) { return typed("registered"); }, kReady, {}, false, true, {}, {}},
        {"registered with renewal offer",
         [](Harness&) {
             RelayMessage m = typed("registered");
             m.renew = RenewalOffer{1, 600, 300, 3600};
             return m;
         },
         kReady, {}, false, true, {},
         [](Harness& h) { EXPECT_TRUE(h.c().renewalPlan()); }},
        {"renewed without a plan", [](Harness&) { return typed("renewed"); }, kReady, {}, false, true, {},
         [](Harness& h) { EXPECT_FALSE(h.c().renewalPlan()); }},
        {"route remote", [](Harness& h) { return h.routeMessage("remote"); }, kReady, {}, false, true, {},
         [](Harness& h) {
             EXPECT_EQ(h.c().serviceAccess(), "remote");
             EXPECT_TRUE(h.c().routeAuthorized());
             EXPECT_FALSE(h.c().routeIsLocal());
         }},
        {"route local", [](Harness& h) { return h.routeMessage("local"); }, kReady, {}, false, true, {},
         [](Harness& h) {
             EXPECT_EQ(h.c().serviceAccess(), "local");
             EXPECT_EQ(h.c().localRouteEpoch(), std::string(32, 'e'));
         }},
        {"route for another room",
         [](Harness& h) {
             RelayMessage m = h.routeMessage("remote");
             // A room other than the paired one, in an otherwise valid route, so the room alone
             // causes the refusal.
             m.room = hex64('9');
             return m;
         },
         kReady, kSecure, false, true, {}, {}},
        {"route lasting more than a day", [](Harness& h) { return h.routeMessage("remote", 1, 86400 + 60); }, kReady,
         kSecure, false, true, {}, {}},
        {"ice", [](Harness&) { return ice(2, 2, "all"); }, kReady, {}, false, true, {},
         [](Harness& h) {
             EXPECT_EQ(h.c().servers().size(), 2u);
             EXPECT_EQ(h.c().relayPolicy(), "all");
             EXPECT_TRUE(h.c().hasRelay());
         }},
        {"ice with 9 servers", [](Harness&) { return ice(9, 1, std::nullopt); }, kReady, kSecure, false, true, {},
         [](Harness& h) { EXPECT_TRUE(h.c().servers().empty()); }},
        {"ice with a server of 9 URLs", [](Harness&) { return ice(1, 9, std::nullopt); }, kReady, kSecure, false, true,
         {}, {}},
        {"ice with policy turn", [](Harness&) { return ice(1, 1, "turn"); }, kReady, kSecure, false, true, {},
         [](Harness& h) { EXPECT_FALSE(h.c().hasRelay()); }},
        {"peer online without a route",
         [](Harness&) {
             RelayMessage m = typed("peer");
             // No route was delivered first. The same message type with online set to false is
             // harmless in the next row.
             m.online = true;
             return m;
         },
         kReady, "The connection service did not authorize this route. Update Morlane and retry.", false, true, {}, {}},
        {"peer offline",
         [](Harness&) {
             RelayMessage m = typed("peer");
             m.online = false;
             return m;
         },
         kReady, {}, false, true, {}, {}},
        {"signal that does not open",
         [](Harness&) {
             RelayMessage m = typed("signal");
             // A payload that is present but cannot be opened is ignored, so stray data cannot end
             // a session. A signal with no payload at all, in the next row, breaks the protocol
             // and is recorded as a failure.
             m.payload = "AAAA";
             return m;
         },
         kReady, {}, false, true, {}, {}},
        {"signal without payload", [](Harness&) { return typed("signal"); }, kReady, kSecure, false, true, {}, {}},
        {"error without code", [](Harness&) { return typed("error"); },
         "Connection service: unavailable. Check the computer and retry.", {}, true, false, {}, {}},
        {"error upgrade_required",
         [](Harness&) {
             RelayMessage m = typed("error");
             // This code and a missing code stop the host for good: stopped is true and no retry
             // follows. The two codes after it lead to a reconnect instead.
             m.code = "upgrade_required";
             return m;
         },
         "Update Morlane on both your computer and phone to connect to this service.", {}, true, false, {}, {}},
        {"error already_connected",
         [](Harness&) {
             RelayMessage m = typed("error");
             m.code = "already_connected";
             return m;
         },
         "Connection interrupted · retrying…", {}, false, false, {},
         [](Harness& h) { EXPECT_TRUE(h.c().reconnecting()); }},
        {"error replaced",
         [](Harness&) {
             RelayMessage m = typed("error");
             m.code = "replaced";
             return m;
         },
         "Connection interrupted · retrying…", {}, false, false, {},
         [](Harness& h) {
             EXPECT_TRUE(h.c().reconnecting());
             // Counted after the connection was dropped, so the one added connect can only be the
             // retry. The first back-off step is 500 ms.
             const std::size_t connects = h.cloud->connects.size();
             h.main.advance(500ms);
             EXPECT_EQ(h.cloud->connects.size(), connects + 1) << "no reconnect after the first back-off step";
         }},
        {"error peer_unavailable",
         [](Harness&) {
             RelayMessage m = typed("error");
             // The one error row that changes nothing: the phone cannot be reached, but the host's
             // own registration still holds.
             m.code = "peer_unavailable";
             return m;
         },
         kReady, {}, false, true, {}, {}},
        {"guest without an owner context",
         [](Harness&) {
             RelayMessage m = typed("guest");
             m.version = 1;
             // The version and frame are both in place, so what is lacking is the owner context,
             // which needs connected media. The frame is then ignored without a failure.
             m.guest = GuestRelayFrame{};
             return m;
         },
         kReady, {}, false, true, {}, {}},
        {"unknown type", [](Harness&) { return typed("hello"); }, kReady, kSecure, false, true, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness per row keeps failures, routes and retries from leaking into the next one.
        Harness h;
        h.storePaired();
        h.registerHost();
        // Throws away what the registration itself sent, so that the later takeTypes holds just
        // the answer to this row's message.
        h.cloud->takeTypes();
        h.cloud->deliver(row.message(h));
        h.run();
        EXPECT_EQ(h.c().status(), row.status);
        EXPECT_EQ(h.c().lastSessionFailure(), row.failure);
        EXPECT_EQ(h.c().stopped(), row.stopped);
        EXPECT_EQ(h.c().hostRegistered(), row.registered);
        EXPECT_EQ(h.cloud->takeTypes(), row.out);
        // Comes last because a check may move the clock on and so change the state tested above.
        if (row.check) row.check(h);
    }
}

TEST(CoordinatorRelayTest, LanTransportAcceptsOnlyItsFourTypes) {
    Harness h;
    h.storePaired(true);
    // Has to come before the registration, which then runs over the LAN transport instead of the
    // cloud one.
    h.c().setLocalOnly(true);
    h.registerHost();
    EXPECT_EQ(h.c().status(), kReady);
    // A route message is normal from the cloud but is not among the types that the LAN transport
    // may carry, so it fails by its type alone.
    h.lan->deliver(h.routeMessage("remote"));
    EXPECT_EQ(h.c().lastSessionFailure(), "Unexpected local signaling message.");
    // The same message over the cloud transport is ignored now: its wiring is not the active one.
    h.cloud->deliver(h.routeMessage("remote", 2));
    EXPECT_FALSE(h.c().routePolicy());
}

TEST(CoordinatorRelayTest, RouteEpochsArmOncePerRegistration) {
    Harness h;
    h.storePaired();
    h.registerHost();
    // The harness's default epoch is 32 times "e", and it is now used up for this registration.
    h.cloud->deliver(h.routeMessage("remote", 1));
    ASSERT_TRUE(h.c().routePolicy());
    // The phone leaves: the route is dropped, its epoch stays used.
    RelayMessage gone = typed("peer");
    gone.online = false;
    h.cloud->deliver(gone);
    EXPECT_FALSE(h.c().routePolicy());
    // The revision has grown from 1 to 2, but the epoch is still the used one and no policy is in
    // force, so the message cannot bring the route back.
    h.cloud->deliver(h.routeMessage("remote", 2));
    EXPECT_FALSE(h.c().routePolicy());  // dropped silently
    EXPECT_FALSE(h.c().lastSessionFailure());
    // With a policy in force the same epoch is judged: a revision that does not grow fails.
    h.cloud->deliver(h.routeMessage("remote", 1, 3600, std::string(32, 'f')));
    h.cloud->deliver(h.routeMessage("remote", 1, 3600, std::string(32, 'f')));
    EXPECT_EQ(h.c().lastSessionFailure(), kSecure);
}

TEST(CoordinatorRelayTest, AccessChangeDuringMediaEndsTheSession) {
    Harness h;
    h.storePaired();
    h.registerHost();
    h.cloud->deliver(h.routeMessage("remote", 1));
    // Before media the change is accepted.
    h.cloud->deliver(h.routeMessage("local", 2));
    EXPECT_EQ(h.c().serviceAccess(), "local");
    h.cloud->deliver(h.routeMessage("remote", 3));
    PhoneSide phone = h.openSession();
    h.connectMedia(phone);
    // Once media is connected, the session was built for remote access. The change ends it and
    // closes the media once, but the host stays ready for the phone to connect again.
    h.cloud->deliver(h.routeMessage("local", 4));
    EXPECT_EQ(h.c().lastSessionFailure(), "Route access changed. Reconnect to verify the new route.");
    EXPECT_EQ(h.c().status(), kReady);
    EXPECT_EQ(h.media().closes, 1);
}

TEST(CoordinatorRelayTest, OnlyTheNewestRoutePolicyExpires) {
    Harness h;
    h.storePaired();
    h.registerHost();
    // With times counted from here, this policy ends at 10 s. The next one arrives at 5 s and
    // lasts 30 s, so it ends at 35 s. The check at 15 s must find no failure, and the one at 35 s
    // must find the expiry.
    h.cloud->deliver(h.routeMessage("remote", 1, 10));
    h.main.advance(5s);
    h.cloud->deliver(h.routeMessage("remote", 2, 30));
    h.main.advance(10s);  // the first policy's expiry has passed
    EXPECT_FALSE(h.c().lastSessionFailure());
    h.main.advance(20s);
    EXPECT_EQ(h.c().lastSessionFailure(), "Route authorization expired. Reconnect to renew access.");
    // Expiry ends the phone's permission, not the host's place in its room.
    EXPECT_TRUE(h.c().hostRegistered());
}

TEST(CoordinatorRelayTest, LanOwnerAdmission) {
    Harness h;
    const PairInvitation invitation = h.storePaired(true);
    h.c().setLocalOnly(true);
    h.registerHost();
    EXPECT_FALSE(h.c().routeAuthorized());
    // On the LAN no route message is sent. The owner's challenge, made from the paired invitation
    // and the harness's own time, authorizes a local route by itself.
    h.lan->onAuthenticatedLocalSignaling(LocalOwnerChallenge::make(invitation, h.wallNow()));
    EXPECT_TRUE(h.c().routeAuthorized());
    EXPECT_TRUE(h.c().routeIsLocal());
    EXPECT_EQ(h.c().serviceAccess(), "local");
    // A second admission in the same registration fails the session.
    h.lan->onAuthenticatedLocalSignaling(LocalOwnerChallenge::make(invitation, h.wallNow()));
    EXPECT_EQ(h.c().lastSessionFailure(), "Local owner authentication failed.");
}

// The owner context exists only while media is connected over a remote route, so the test looks
// before the connection, during it and after a switch to local.
TEST(CoordinatorRelayTest, GuestOwnerContextAndGuestFrames) {
    Harness h;
    h.storePaired();
    h.registerHost();
    h.cloud->deliver(h.routeMessage("remote"));
    EXPECT_FALSE(h.c().guestOwnerContext());  // before media connects
    PhoneSide phone = h.openSession();
    h.connectMedia(phone);
    const auto context = h.c().guestOwnerContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->session, h.c().session());

    std::vector<std::string> operations;
    h.c().onGuest = [&](const GuestRelayFrame& frame) { operations.push_back(frame.operation); };
    // Sent twice with only the version changed, so the single recorded "join" has to come from
    // version 1.
    RelayMessage guest = typed("guest");
    guest.version = 2;
    guest.guest = GuestRelayFrame{};
    guest.guest->operation = "join";
    h.cloud->deliver(guest);  // version 2: ignored
    guest.version = 1;
    h.cloud->deliver(guest);
    EXPECT_EQ(operations, (std::vector<std::string>{"join"}));
    // A local route has no owner context.
    h.cloud->deliver(h.routeMessage("local", 2));
    EXPECT_FALSE(h.c().guestOwnerContext());
}

TEST(CoordinatorRelayTest, CallbacksOfAnOldWiringDoNothing) {
    Harness h;
    h.storePaired();
    h.c().start(true);
    // Copied out before stop, because the second start installs new callbacks on the same
    // transport and the old ones could not be called afterwards.
    auto staleMessage = h.cloud->onMessage;
    auto staleClose = h.cloud->onClose;
    h.c().stop();
    h.c().start(true);
    // If the old wiring still worked, the first call would register the host and the second would
    // schedule a retry. The three checks below rule out both.
    staleMessage(typed("registered"));
    staleClose();
    EXPECT_EQ(h.c().status(), "Connecting securely…");
    EXPECT_FALSE(h.c().hostRegistered());
    EXPECT_FALSE(h.c().retryPending());
}

}  // namespace
}  // namespace morlane::testing
