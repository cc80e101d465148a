#include "tools/relay/RelayRooms.hpp"

#include <gtest/gtest.h>

#include <random>

#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane::relay {
namespace {

using Outcomes = std::vector<RelayRooms::Outcome>;

struct Room {
    std::string hostToken;
    std::string room;
    std::string phoneToken;
    explicit Room(char seed)
        : hostToken(64, seed), room(SecureRandom::digest(hostToken)), phoneToken(std::string(63, 'c') + seed) {}
};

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
    RelayRooms rooms{RelayRooms::Options{{}, 600, 300, 3600, 3600, [] { return 1'800'000'000.0; }}};

    Outcomes host(RelayRooms::PeerId peer, const Room& r, std::vector<std::string> features = {"renew.1", "route.1"}) {
        return rooms.received(peer, registerText("host", r.room, r.hostToken, SecureRandom::digest(r.phoneToken), 1,
                                                 std::move(features)));
    }
    Outcomes phone(RelayRooms::PeerId peer, const Room& r) {
        return rooms.received(peer, registerText("client", r.room, r.phoneToken));
    }
    static std::vector<std::string> typesFor(const Outcomes& out, RelayRooms::PeerId peer) {
        std::vector<std::string> types;
        for (const auto& o : out) {
            if (o.peer == peer && o.message) types.push_back(o.message->type);
        }
        return types;
    }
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
    ASSERT_TRUE(host(1, a).size() >= 2);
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
        const auto out = rooms.received(next++, c.text);
        EXPECT_EQ(refusal(out), c.refused) << c.name;
    }
}

TEST_F(RelayRoomsTest, RegistrationMessagesAndPresence) {
    const Room a('a');
    auto out = host(1, a, {"renew.1", "route.1", "guest-v1", "unknown.9"});
    EXPECT_EQ(typesFor(out, 1), (std::vector<std::string>{"registered", "route"}));
    EXPECT_EQ(out[0].message->features, (std::vector<std::string>{"renew.1", "route.1", "guest-v1"}));
    EXPECT_TRUE(out[0].message->renew);
    EXPECT_EQ(out[1].message->revision, 1);
    EXPECT_EQ(out[1].message->expiresAt, 1'800'003'600'000);
    const auto firstEpoch = out[1].message->epoch;
    ASSERT_TRUE(firstEpoch);

    out = phone(2, a);
    EXPECT_EQ(typesFor(out, 1), (std::vector<std::string>{"ice", "peer"}));
    EXPECT_EQ(typesFor(out, 2), (std::vector<std::string>{"registered", "ice", "peer"}));

    // The phone leaves: the host hears it, then gets a route of a new series (the host never
    // arms an epoch twice within one registration).
    out = rooms.disconnected(2);
    EXPECT_EQ(typesFor(out, 1), (std::vector<std::string>{"peer", "route"}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message->online, false);
    EXPECT_NE(out[1].message->epoch, firstEpoch);
    EXPECT_EQ(out[1].message->epoch->size(), 32u);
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
    EXPECT_EQ(out[0].peer, 1u);
    EXPECT_EQ(out[0].message->code, "replaced");
    EXPECT_TRUE(out[0].close);
    EXPECT_TRUE(rooms.disconnected(1).empty());  // the phone is not told its host left
    EXPECT_EQ(rooms.received(2, R"({"type":"signal","payload":"p"})").at(0).peer, 3u);
}

TEST_F(RelayRoomsTest, ForgetNeedsTheHostToken) {
    const Room a('a');
    host(1, a);
    phone(2, a);
    Outcomes out;
    EXPECT_FALSE(rooms.forget(a.room, Room('b').hostToken, out));
    EXPECT_FALSE(rooms.forget(a.room, a.phoneToken, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(rooms.forget(a.room, a.hostToken, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(rooms.roomCount(), 0u);
    EXPECT_EQ(refusal(phone(5, a)), "unauthorized+close");
}

TEST_F(RelayRoomsTest, GuestOperationsTravelBetweenHostAndGuests) {
    const Room a('a');
    host(1, a, {"guest-v1"});
    EXPECT_EQ(typesFor(rooms.received(5, registerText("guest", a.room, "")), 5), std::vector<std::string>{"registered"});
    auto out = rooms.received(1, R"({"type":"guest","version":1,"guest":{"operation":"ready","code":"c"}})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, 5u);
    EXPECT_EQ(out[0].message->guest->code, "c");
    out = rooms.received(5, R"({"type":"guest","version":1,"guest":{"operation":"request"}})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, 1u);
    EXPECT_EQ(refusal(rooms.received(5, R"({"type":"guest","version":2,"guest":{"operation":"x"}})")),
              "invalid_message");
    EXPECT_EQ(refusal(rooms.received(5, R"({"type":"signal","payload":"x"})")), "unsupported");
}

TEST_F(RelayRoomsTest, RandomFramesNeverThrow) {
    const Room a('a');
    host(1, a);
    phone(2, a);
    const std::vector<std::string> seeds = {
        registerText("host", a.room, a.hostToken, SecureRandom::digest(a.phoneToken), 1, {"route.1"}),
        R"({"type":"signal","payload":"x"})", R"({"type":"renew"})",
        R"({"type":"guest","version":1,"guest":{"operation":"ready"}})", R"({"type":"peer","online":true})"};
    std::mt19937_64 random(42);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[pick(seeds.size())];
        for (int e = 0; e < 3; ++e) {
            const std::size_t at = pick(text.size() + 1);
            if (pick(2)) {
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
