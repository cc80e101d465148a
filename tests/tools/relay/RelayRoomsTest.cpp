/*
 * Drives the relay's rooms without sockets: each call passes a peer number and a frame's text, and
 * the returned outcomes say who gets which message and whether to close that peer. A host
 * registers first and names the hash of its phone's token; the phone then proves itself with the
 * token. Guests take a longer path: the host makes an invite, the guest joins with its secret and
 * sends a request, the host approves, and the guest redeems a ticket before the session counts as
 * ready. Clocks stand still, so expiry times are exact.
 */
#include "tools/relay/RelayRooms.hpp"

#include <gtest/gtest.h>

#include <random>

#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"

namespace morlane::relay {
namespace MORLANE_FILE_NAMESPACE {

using Outcomes = std::vector<RelayRooms::Outcome>;

// One character yields a whole set of identities. The room is the digest of the host token, so
// holding that token proves ownership. Phone tokens of two rooms differ in their last character
// alone, so a near match must still be refused.
struct Room {
    std::string hostToken;
    std::string room;
    std::string phoneToken;
    explicit Room(char seed)
        : hostToken(64, seed), room(SecureRandom::digest(hostToken)), phoneToken(std::string(63, 'c') + seed) {}
};

// Hosts pass a hash of their phone's token, while clients and guests leave it out. An empty
// feature list is omitted from the frame, not sent as an empty array.
std::string registerText(const std::string& role, const std::string& room, const std::string& token,
                         std::optional<std::string> hash = std::nullopt, std::int64_t version = 1,
                         std::vector<std::string> features = {}) {
    RelayMessage m;
    m.type = "register";
    m.version = version;
    m.role = role;
    m.room = room;
    m.token = token;
    m.clientTokenHash = std::move(hash);
    if (!features.empty()) m.features = features;
    return m.encode();
}

class RelayRoomsTest : public ::testing::Test {
protected:
    // The clock is in seconds, while expiry times in messages are in milliseconds. GoogleTest
    // builds a new fixture for each test, so no room carries over.
    RelayRooms rooms{RelayRooms::Options{{}, 600, 300, 3600, 3600, [] { return 1'800'000'000.0; }}};

    // Registers the host along with the digest of the phone's token, which is what later lets
    // phone() into the same room. The default features include route.1, without which no route
    // messages come.
    Outcomes host(RelayRooms::PeerId peer, const Room& r, std::vector<std::string> features = {"renew.1", "route.1"}) {
        return rooms.received(peer, registerText("host", r.room, r.hostToken, SecureRandom::digest(r.phoneToken), 1,
                                                 std::move(features)));
    }
    // Needs a host registered for the room beforehand; otherwise the relay answers unauthorized.
    Outcomes phone(RelayRooms::PeerId peer, const Room& r) {
        return rooms.received(peer, registerText("client", r.room, r.phoneToken));
    }
    // Keeps the order of the outcomes and skips those that carry no message.
    static std::vector<std::string> typesFor(const Outcomes& out, RelayRooms::PeerId peer) {
        std::vector<std::string> types;
        for (const auto& o : out) {
            if (o.peer == peer && o.message) types.push_back(o.message->type);
        }
        return types;
    }
    // Gives a text such as "unauthorized+close" when the reply is a single error. Anything else
    // gives none, so none means "not refused this way" and says nothing about what was sent
    // instead.
    static std::optional<std::string> refusal(const Outcomes& out) {
        if (out.size() != 1 || !out[0].message || out[0].message->type != "error") return std::nullopt;
        return out[0].message->code.value_or("") + (out[0].close ? "+close" : "");
    }
};

TEST_F(RelayRoomsTest, Admission) {
    const Room a('a');
    const Room b('b');
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> refused;
    };
    // Room a alone gets a host, so room b stays unknown to the relay for the rows below.
    ASSERT_TRUE(host(1, a).size() >= 2);
    // Rows vary one fault at a time where they can: the version 2 row has a matching token and a
    // hash, so the version alone refuses it. The oversize row is a single byte over the limit. The
    // guest row fails because the host registered with the default features, which lack guest-v1.
    const std::vector<Case> cases = {
        {"phone of another room's token", registerText("client", a.room, b.phoneToken), "unauthorized+close"},
        {"phone of an unknown room", registerText("client", b.room, b.phoneToken), "unauthorized+close"},
        {"host token not hashing to the room", registerText("host", b.room, a.hostToken, std::string(64, '0')),
         "unauthorized+close"},
        {"host without client token hash", registerText("host", b.room, b.hostToken), "invalid_message+close"},
        {"version 2", registerText("host", b.room, b.hostToken, std::string(64, '0'), 2), "upgrade_required+close"},
        {"room in capitals", registerText("client", std::string(64, 'A'), a.phoneToken), "invalid_message+close"},
        {"unknown role", registerText("watcher", a.room, a.phoneToken), "invalid_message+close"},
        {"guest where the host offers no guests", registerText("guest", a.room, ""), "unauthorized+close"},
        {"signal before registering", R"({"type":"signal","payload":"x"})", "not_registered+close"},
        {"not json", "{{", "invalid_message+close"},
        {"oversize", std::string(RelayRooms::maximumFrameBytes + 1, ' '), "message_too_large+close"},
        {"phone with the right token", registerText("client", a.room, a.phoneToken), std::nullopt},
    };
    RelayRooms::PeerId next = 10;
    for (const auto& c : cases) {
        // A new peer number for each row, so a refusal cannot affect the next row.
        const auto out = rooms.received(next++, c.text);
        EXPECT_EQ(refusal(out), c.refused) << c.name;
    }
}

TEST_F(RelayRoomsTest, RegistrationMessagesAndPresence) {
    const Room a('a');
    auto out = host(1, a, {"renew.1", "route.1", "guest-v1", "unknown.9"});
    EXPECT_EQ(typesFor(out, 1), (std::vector<std::string>{"registered", "route"}));
    // The reply lists the features the relay knows; unknown.9 is dropped without an error.
    EXPECT_EQ(out[0].message->features, (std::vector<std::string>{"renew.1", "route.1", "guest-v1"}));
    EXPECT_TRUE(out[0].message->renew);
    EXPECT_EQ(out[1].message->revision, 1);
    // The clock's 1,800,000,000 s plus 3,600 s, times 1,000.
    EXPECT_EQ(out[1].message->expiresAt, 1'800'003'600'000);
    const auto firstEpoch = out[1].message->epoch;
    ASSERT_TRUE(firstEpoch);

    out = phone(2, a);
    // The host gets its ice message when the phone arrives, not at its own registration.
    EXPECT_EQ(typesFor(out, 1), (std::vector<std::string>{"ice", "peer"}));
    EXPECT_EQ(typesFor(out, 2), (std::vector<std::string>{"registered", "ice", "peer"}));
    for (const auto& o : out) {
        if (o.message && o.message->type == "ice") {
            EXPECT_EQ(o.message->policy, std::optional<std::string>("all"));
        }
    }

    // The phone leaves: the host hears it, then gets a route of a new series (the host never
    // arms an epoch twice within one registration).
    out = rooms.disconnected(2);
    EXPECT_EQ(typesFor(out, 1), (std::vector<std::string>{"peer", "route"}));
    // Two outcomes in all, so nothing is addressed to the phone that has left, and both indexes
    // below exist.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message->online, false);
    EXPECT_NE(out[1].message->epoch, firstEpoch);
    EXPECT_EQ(out[1].message->epoch->size(), 32u);
    // The revision counts within an epoch, so the new epoch starts at 1 again.
    EXPECT_EQ(out[1].message->revision, 1);

    // Without route.1 the host hears only that the phone left.
    host(3, a, {"renew.1"});
    phone(4, a);
    out = rooms.disconnected(4);
    EXPECT_EQ(typesFor(out, 3), (std::vector<std::string>{"peer"}));
}

TEST_F(RelayRoomsTest, MessagesStayInTheirRoom) {
    const Room a('a');
    const Room b('b');
    host(1, a);
    phone(2, a);
    host(3, b);
    phone(4, b);
    auto out = rooms.received(2, R"({"type":"signal","payload":"p"})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, 1u);
    EXPECT_EQ(out[0].message->encode(), R"({"type":"signal","payload":"p"})");
    // The room named inside the frame has no say: the signal goes to the sender's own room, to
    // peer 4, and the field is gone from what is passed on.
    out = rooms.received(3, R"({"type":"signal","payload":"q","room":"x"})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, 4u);
    EXPECT_FALSE(out[0].message->room);
}

TEST_F(RelayRoomsTest, NewHostReplacesTheOldOneQuietly) {
    const Room a('a');
    host(1, a);
    phone(2, a);
    auto out = host(3, a);
    ASSERT_FALSE(out.empty());
    // The old host's notice comes first in the list, with the order to close it.
    EXPECT_EQ(out[0].peer, 1u);
    EXPECT_EQ(out[0].message->code, "replaced");
    EXPECT_TRUE(out[0].close);
    EXPECT_TRUE(rooms.disconnected(1).empty());  // the phone is not told its host left
    // The phone did not register again, yet its signal now reaches the new host.
    EXPECT_EQ(rooms.received(2, R"({"type":"signal","payload":"p"})").at(0).peer, 3u);
}

TEST_F(RelayRoomsTest, ForgetNeedsTheHostToken) {
    const Room a('a');
    host(1, a);
    phone(2, a);
    Outcomes out;
    // Neither another room's host token nor this room's phone token may forget the room, and a
    // refused attempt must leave no outcomes behind.
    EXPECT_FALSE(rooms.forget(a.room, Room('b').hostToken, out));
    EXPECT_FALSE(rooms.forget(a.room, a.phoneToken, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(rooms.forget(a.room, a.hostToken, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(rooms.roomCount(), 0u);
    // A forgotten room is treated like an unknown one, even for a token that was right before.
    EXPECT_EQ(refusal(phone(5, a)), "unauthorized+close");
}

std::string guestText(const GuestRelayFrame& frame) {
    RelayMessage m;
    m.type = "guest";
    m.version = 1;
    m.guest = frame;
    return m.encode();
}

// The grant id is optional because a guest names it just when joining; after that the relay knows
// it from the connection.
GuestRelayFrame op(const std::string& operation, std::optional<std::string> grantID = std::nullopt) {
    GuestRelayFrame f;
    f.operation = operation;
    f.grantID = std::move(grantID);
    return f;
}

// What one peer got: "operation" for guest frames, the type or error code otherwise, and "+close".
std::vector<std::string> seen(const Outcomes& out, RelayRooms::PeerId peer) {
    std::vector<std::string> words;
    for (const auto& o : out) {
        if (o.peer != peer) continue;
        // A guest frame is named by its operation, so a created invite reads "created". An outcome
        // that closes without a message reads "+close".
        std::string word = !o.message ? "" : o.message->guest ? o.message->guest->operation
                                           : o.message->type == "error" ? o.message->code.value_or("")
                                                                        : o.message->type;
        words.push_back(word + (o.close ? "+close" : ""));
    }
    return words;
}

// A relay started for relayed sessions only hands both sides its TURN server with the credentials
// and the policy that asks for relayed candidates only.
TEST(RelayRoomsIce, CarriesTheTurnCredentialsAndTheRelayPolicy) {
    const ICEServerConfiguration turn{{"turn:127.0.0.1:3478?transport=udp"}, "morlane", "test-secret"};
    RelayRooms::Options options{{turn}, 600, 300, 3600, 3600, [] { return 1'800'000'000.0; }};
    // Without this setting the policy sent is "all", as the presence test expects.
    options.icePolicy = "relay";
    RelayRooms rooms{options};
    const Room a('a');
    rooms.received(1, registerText("host", a.room, a.hostToken, SecureRandom::digest(a.phoneToken), 1, {"renew.1"}));
    const auto out = rooms.received(2, registerText("client", a.room, a.phoneToken));
    // Hides the function of the same name inside this test.
    int seen = 0;
    for (const auto& o : out) {
        if (!o.message || o.message->type != "ice") continue;
        ++seen;
        EXPECT_EQ(o.message->policy, std::optional<std::string>("relay"));
        EXPECT_EQ(o.message->servers, std::optional<std::vector<ICEServerConfiguration>>({turn}));
    }
    EXPECT_EQ(seen, 2) << "an ice message to each side";
}

// The guest service: admission by the invite's secret, one guest per invite, frames routed by
// grant id between the host and that guest only, the ticket, liveness and the end.
TEST(RelayGuestService, CarriesOneGuestPerInviteAndNothingToOthers) {
    const Room a('a');
    GuestGrant grant;
    const std::string ticket(64, '7');
    // The grant carries the ticket's hash; the ticket itself travels beside it in the approve
    // frame.
    grant.ticketHash = SecureRandom::digest(ticket);
    grant.expiresAt = 1'800'000'300'000;
    ICEServerConfiguration stun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};
    RelayRooms rooms{RelayRooms::Options{{stun}, 600, 300, 3600, 3600, [] { return 1'800'000'000.0; }}};
    rooms.received(1, registerText("host", a.room, a.hostToken, SecureRandom::digest(a.phoneToken), 1, {"guest-v1"}));
    // Guests register with an empty token. They are let in because this host offered guest-v1, but
    // they still have to join an invite.
    for (RelayRooms::PeerId guest : {5, 6}) rooms.received(guest, registerText("guest", a.room, ""));

    const std::string id(64, 'd'), secret(64, 'e');
    GuestRelayFrame invite = op("invite", id);
    // The relay is given the digest of the secret; the guest later shows the secret itself. The
    // invite ends 120 s after the fixed clock and the grant 300 s after it.
    invite.inviteHash = SecureRandom::digest(secret);
    invite.expiresAt = 1'800'000'120'000;
    EXPECT_EQ(seen(rooms.received(1, guestText(invite)), 1), std::vector<std::string>{"created"});

    GuestRelayFrame wrongJoin = op("join", id);
    wrongJoin.ticket = std::string(64, 'f');
    // A wrong secret closes that guest but does not use up the invite, since peer 5 can join with
    // it next.
    EXPECT_EQ(seen(rooms.received(6, guestText(wrongJoin)), 6), std::vector<std::string>{"unauthorized+close"});
    GuestRelayFrame join = op("join", id);
    join.ticket = secret;
    EXPECT_EQ(seen(rooms.received(5, guestText(join)), 5), std::vector<std::string>{"joined"});
    // Peer 7 has the right secret and is refused all the same, because peer 5 already holds the
    // invite.
    rooms.received(7, registerText("guest", a.room, ""));
    EXPECT_EQ(seen(rooms.received(7, guestText(join)), 7), std::vector<std::string>{"unauthorized+close"})
        << "one guest per invite";

    GuestRelayFrame request = op("request");
    request.requestID = std::string(64, '1');
    auto out = rooms.received(5, guestText(request));
    EXPECT_EQ(seen(out, 5), std::vector<std::string>{"pending"});
    // Both sides hear of the request: the guest that it waits, and the host that there is
    // something to approve.
    EXPECT_EQ(seen(out, 1), std::vector<std::string>{"pending"});

    GuestRelayFrame approve = op("approve", id);
    approve.grant = grant;
    approve.ticket = ticket;
    out = rooms.received(1, guestText(approve));
    ASSERT_EQ(out.size(), 1u) << "the grant and ticket reach that guest only";
    EXPECT_EQ(out[0].peer, 5u);

    GuestRelayFrame check = op("check", id);
    check.nonce = std::string(64, '2');
    // The session id is derived from the grant, so host and relay must reach the same value on
    // their own.
    check.sessionID = GuestCrypto::sessionID(grant);
    EXPECT_TRUE(rooms.received(1, guestText(check)).empty()) << "no proof before the ticket";

    GuestRelayFrame badTicket = op("ticket");
    badTicket.ticket = std::string(64, '8');
    // Unlike a failed join, a wrong ticket does not close the guest, which can try again with the
    // right one.
    EXPECT_EQ(seen(rooms.received(5, guestText(badTicket)), 5), std::vector<std::string>{"unauthorized"});
    GuestRelayFrame goodTicket = op("ticket");
    goodTicket.ticket = ticket;
    out = rooms.received(5, guestText(goodTicket));
    ASSERT_EQ(seen(out, 1), std::vector<std::string>{"ready"});
    for (const auto& o : out) {
        if (o.peer != 1) continue;
        EXPECT_EQ(o.message->guest->sessionID, GuestCrypto::sessionID(grant));
        EXPECT_EQ(o.message->guest->expiresAt, grant.expiresAt);
        EXPECT_EQ(o.message->guest->servers, std::vector<ICEServerConfiguration>{stun});
    }

    // The very same check frame that got no answer before the ticket now gets one.
    out = rooms.received(1, guestText(check));
    ASSERT_EQ(seen(out, 1), std::vector<std::string>{"alive"});
    auto keys = out[0].message->guest->presentKeys();
    std::sort(keys.begin(), keys.end());
    // The exact key set matters: the answer must not carry a ticket, a grant or servers. Sorting
    // frees the comparison from the order in which the keys are listed.
    EXPECT_EQ(keys, (std::vector<std::string>{"expiresAt", "grantID", "nonce", "operation", "sessionID"}));

    GuestRelayFrame signal = op("signal", id);
    signal.envelope = GuestSignalEnvelope{"host", "1", std::string(24, 'A')};
    out = rooms.received(1, guestText(signal));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, 5u);
    // The guest's signal names no grant; the relay fills in the id so that the host can tell whose
    // signal it is.
    GuestRelayFrame back = op("signal");
    back.envelope = GuestSignalEnvelope{"guest", "1", std::string(24, 'A')};
    out = rooms.received(5, guestText(back));
    ASSERT_EQ(seen(out, 1), std::vector<std::string>{"signal"});
    EXPECT_EQ(out[0].message->guest->grantID, id);

    // The guest's socket closes: the host hears "ended". A frame the host sent before it heard
    // is answered "ended" again, never with an error (which would stop the owner's session).
    EXPECT_EQ(seen(rooms.disconnected(5), 1), std::vector<std::string>{"ended"});
    for (const auto& late : {check, op("signal", id), op("approve", id)}) {
        out = rooms.received(1, guestText(late));
        ASSERT_EQ(seen(out, 1), std::vector<std::string>{"ended"}) << late.operation;
        EXPECT_EQ(out[0].message->guest->grantID, id);
    }
    // Revoking a grant that has already ended is silent, where the three operations above are
    // answered "ended".
    EXPECT_TRUE(rooms.received(1, guestText(op("revoke", id))).empty());

    // A revoke closes the guest; a reset tells the host and drops every invite.
    const std::string id2(64, 'c');
    // The frame keeps the hash of the old secret, so the join frame needs just the new grant id to
    // match it.
    invite.grantID = id2;
    rooms.received(1, guestText(invite));
    rooms.received(8, registerText("guest", a.room, ""));
    join.grantID = id2;
    rooms.received(8, guestText(join));
    EXPECT_EQ(seen(rooms.received(1, guestText(op("revoke", id2))), 8), std::vector<std::string>{"ended+close"});
    // The first id is invited again, so the reset has an invite to drop.
    invite.grantID = id;
    rooms.received(1, guestText(invite));
    Outcomes reset;
    rooms.resetGuests(reset);
    ASSERT_EQ(seen(reset, 1), std::vector<std::string>{"serviceReset"});
    EXPECT_EQ(seen(rooms.received(1, guestText(check)), 1), std::vector<std::string>{"ended"});
}

TEST_F(RelayRoomsTest, RandomFramesNeverThrow) {
    const Room a('a');
    host(1, a);
    phone(2, a);
    const std::vector<std::string> seeds = {
        registerText("host", a.room, a.hostToken, SecureRandom::digest(a.phoneToken), 1, {"route.1"}),
        R"({"type":"signal","payload":"x"})", R"({"type":"renew"})",
        R"({"type":"guest","version":1,"guest":{"operation":"ready"}})", R"({"type":"peer","online":true})"};
    // The seed is fixed, and the rooms live on through the whole loop, so frames also meet
    // whatever state the earlier ones left.
    std::mt19937_64 random(42);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[pick(seeds.size())];
        for (int e = 0; e < 3; ++e) {
            const std::size_t at = pick(text.size() + 1);
            if (pick(2)) {
                // The eleven characters are mostly JSON punctuation, which breaks or reshapes the
                // frame more often than letters would.
                text.insert(at, 1, "{}[]\":,0ax\\"[pick(11)]);
            } else if (at < text.size()) {
                text.erase(at, 1);
            }
        }
        const RelayRooms::PeerId peer = 1 + pick(4);  // host, phone, and two strangers
        EXPECT_NO_THROW(rooms.received(peer, text));
    }
}

}  // namespace
}  // namespace morlane::relay
