#include <gtest/gtest.h>

#include <functional>

#include "Foundation/Text.hpp"
#include "PairingSupport.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::hex64;
using morlane::testing::kNow;
using morlane::testing::remoteErrorOf;
using morlane::testing::sampleInvitation;

struct InvitationCase {
    const char* name;
    std::function<void(PairInvitation&)> change;
    bool validWithEnrollment;
    bool validWithoutEnrollment;
};

bool passes(const PairInvitation& invitation, double now, bool enrollment) {
    auto error = remoteErrorOf([&] { invitation.validate(now, enrollment); });
    if (error) {
        EXPECT_EQ(*error, RemoteError::Kind::invalidPairing);
    }
    return !error;
}

TEST(PairInvitationTest, ValidationTable) {
    const std::vector<InvitationCase> cases = {
        {"sample", [](PairInvitation&) {}, true, true},
        {"version 1", [](PairInvitation& i) { i.version = 1; }, true, true},
        {"version 0", [](PairInvitation& i) { i.version = 0; }, false, false},
        {"version 3", [](PairInvitation& i) { i.version = 3; }, false, false},
        {"room uppercase", [](PairInvitation& i) { i.room = std::string(64, 'A'); }, false, false},
        {"room 63", [](PairInvitation& i) { i.room = std::string(63, 'a'); }, false, false},
        {"room 65", [](PairInvitation& i) { i.room = std::string(65, 'a'); }, false, false},
        {"room non-hex", [](PairInvitation& i) { i.room[10] = 'g'; }, false, false},
        {"token uppercase", [](PairInvitation& i) { i.token[0] = 'F'; }, false, false},
        {"token 63", [](PairInvitation& i) { i.token.pop_back(); }, false, false},
        {"token 65", [](PairInvitation& i) { i.token += "0"; }, false, false},
        {"key 31", [](PairInvitation& i) { i.key.pop_back(); }, false, false},
        {"key 33", [](PairInvitation& i) { i.key.push_back(0); }, false, false},
        {"name 128 ASCII", [](PairInvitation& i) { i.name = std::string(128, 'n'); }, true, true},
        {"name 129 ASCII", [](PairInvitation& i) { i.name = std::string(129, 'n'); }, false, false},
        {"name empty", [](PairInvitation& i) { i.name.clear(); }, false, false},
        {"expires exactly now", [](PairInvitation& i) { i.expires = kNow; }, false, true},
        {"expired", [](PairInvitation& i) { i.expires = kNow - 1; }, false, true},
        {"expires 180 s ahead", [](PairInvitation& i) { i.expires = kNow + 180; }, true, true},
        {"expires 181 s ahead", [](PairInvitation& i) { i.expires = kNow + 181; }, false, true},
        {"bad server", [](PairInvitation& i) { i.server = "https://relay.example.net/signal"; }, false, false},
        {"durableHostID uppercase", [](PairInvitation& i) { i.durableHostID = std::string(64, 'B'); }, false, false},
        {"durableHostID absent", [](PairInvitation& i) { i.durableHostID.reset(); }, true, true},
        {"ownerPairID 63", [](PairInvitation& i) { i.ownerPairID = std::string(63, 'c'); }, false, false},
        {"ownerPairID absent", [](PairInvitation& i) { i.ownerPairID.reset(); }, true, true},
        {"service name 63 bytes", [](PairInvitation& i) { i.localServiceName = std::string(63, 's'); }, true, true},
        {"service name 64 bytes", [](PairInvitation& i) { i.localServiceName = std::string(64, 's'); }, false, false},
        {"service name with tab", [](PairInvitation& i) { i.localServiceName = "morlane\tx"; }, false, false},
        {"service name with ZWJ", [](PairInvitation& i) { i.localServiceName = "a\u200Db"; }, false, false},
        {"service name empty", [](PairInvitation& i) { i.localServiceName = ""; }, false, false},
        {"service name absent", [](PairInvitation& i) { i.localServiceName.reset(); }, true, true},
        {"service name non-ASCII", [](PairInvitation& i) { i.localServiceName = "Zoë’s Mac"; }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairInvitation invitation = sampleInvitation();
        c.change(invitation);
        const PairInvitation before = invitation;
        EXPECT_EQ(passes(invitation, kNow, true), c.validWithEnrollment);
        EXPECT_EQ(passes(invitation, kNow, false), c.validWithoutEnrollment);
        EXPECT_EQ(invitation, before);
    }
}

TEST(PairInvitationTest, ValidServerTable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"wss://relay.example.net/signal", true},
        {"wss://relay.example.net:8443/signal", true},
        {"wss://relay.example.net/signal?room=1", false},
        {"wss://relay.example.net/signal?", false},
        {"wss://relay.example.net/signal#top", false},
        {"wss://user@relay.example.net/signal", false},
        {"wss://user:secret@relay.example.net/signal", false},
        {"wss://relay.example.net/signal/", false},
        {"wss://relay.example.net/", false},
        {"wss://relay.example.net", false},
        {"wss://relay.example.net/Signal", false},
        {"https://relay.example.net/signal", false},
        {"http://localhost/signal", false},
        {"wss:///signal", false},
        {"wss://relay example/signal", false},
        {"wss://relay.example.net:99999/signal", false},
        {"wss://relay.example.net:443x/signal", false},
        {"ws://127.0.0.1/signal", true},
        {"ws://127.0.0.1:9000/signal", true},
        {"ws://localhost:1/signal", true},
        {"ws://[::1]:9000/signal", true},
        {"ws://LOCALHOST/signal", false},
        {"ws://192.168.1.20:9000/signal", false},
        {"ws://10.0.0.5/signal", false},
        {"ws://studio.local/signal", false},
        {"ws://127.0.0.2/signal", false},
        {"WSS://relay.example.net/signal", false},
        {"relay.example.net/signal", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(PairInvitation::validServer(text), valid) << text;
    }
}

TEST(PairInvitationTest, PushOriginIsTheHttpsOriginOfASecureAddressOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"wss://relay.example.net/signal", "https://relay.example.net"},
        {"wss://relay.example.net:8443/signal", "https://relay.example.net:8443"},
        {"wss://[2001:db8::1]:8443/signal", "https://[2001:db8::1]:8443"},
        {"ws://localhost/signal", std::nullopt},
        {"ws://127.0.0.1:9000/signal", std::nullopt},
        {"wss://relay.example.net/signal?x", std::nullopt},
        {"https://relay.example.net/signal", std::nullopt},
    };
    for (const auto& [server, origin] : cases) {
        EXPECT_EQ(PushPairingTarget::origin(server), origin) << server;
    }
    EXPECT_TRUE(PairInvitation::validServer("ws://localhost/signal"));
}

TEST(PairInvitationTest, AbsentAndEmptyOptionalsDiffer) {
    PairInvitation absent = sampleInvitation();
    absent.localServiceName.reset();
    PairInvitation empty = absent;
    empty.localServiceName = "";
    EXPECT_NE(absent, empty);
    PairInvitation date = sampleInvitation();
    date.expires += 1e-6;
    EXPECT_NE(date, sampleInvitation());
}

TEST(PairInvitationTest, JsonFormAndPairingCode) {
    PairInvitation invitation = sampleInvitation();
    invitation.expires = kNow + 120.25;
    const std::string plain = writeJson(invitation.toJson(), JsonForm::plain);
    EXPECT_NE(plain.find(R"("server":"wss:\/\/relay.example.net\/signal")"), std::string::npos) << plain;
    EXPECT_NE(plain.find(R"("key":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=")"), std::string::npos);
    EXPECT_NE(plain.find(R"("expires":800000120.25)"), std::string::npos);
    EXPECT_EQ(PairInvitation::fromJson(parseJson(plain)), invitation);

    const std::string code = invitation.pairingCode();
    ASSERT_TRUE(code.starts_with("quillbox:"));
    auto decoded = base64Decode(std::string_view(code).substr(9));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(toString(*decoded), plain);

    // Optional keys are left out when absent and may be missing when read; required ones may not.
    invitation.durableHostID.reset();
    invitation.ownerPairID.reset();
    invitation.localServiceName.reset();
    Json json = invitation.toJson();
    for (const char* key : {"durableHostID", "ownerPairID", "localServiceName"}) EXPECT_FALSE(json.contains(key));
    EXPECT_EQ(PairInvitation::fromJson(json), invitation);
    for (const char* key : {"version", "server", "room", "token", "key", "expires", "name"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(PairInvitation::fromJson(missing), JsonDecodeError) << key;
    }
    Json wrongType = json;
    wrongType["version"] = "2";
    EXPECT_THROW(PairInvitation::fromJson(wrongType), JsonDecodeError);
}

TEST(HostPairTest, CreateWithoutIdentityMakesAFreshValidInvitation) {
    HostPair pair = HostPair::create("wss://relay.example.net/signal", "Studio", std::nullopt, kNow);
    const PairInvitation& invitation = pair.invitation;
    EXPECT_EQ(invitation.version, 2);
    EXPECT_EQ(invitation.server, "wss://relay.example.net/signal");
    EXPECT_EQ(invitation.room, SecureRandom::digest(pair.hostToken));
    EXPECT_EQ(pair.hostToken.size(), 64u);
    EXPECT_NE(invitation.token, pair.hostToken);
    EXPECT_EQ(invitation.key.size(), 32u);
    EXPECT_EQ(invitation.expires, kNow + 120);
    EXPECT_EQ(invitation.name, "Studio");
    EXPECT_FALSE(pair.paired);
    EXPECT_FALSE(pair.phoneName);
    EXPECT_FALSE(invitation.durableHostID || invitation.ownerPairID || invitation.localServiceName);
    const std::string plain = writeJson(invitation.toJson(), JsonForm::plain);
    for (const char* key : {"durableHostID", "ownerPairID", "localServiceName"}) {
        EXPECT_EQ(plain.find(key), std::string::npos) << key;
    }

    // Valid with enrollment until the offer ends; at the expiry itself it is not.
    EXPECT_NO_THROW(invitation.validate(kNow, true));
    EXPECT_NO_THROW(invitation.validate(kNow + 119.999, true));
    EXPECT_EQ(remoteErrorOf([&] { invitation.validate(kNow + 120, true); }), RemoteError::Kind::invalidPairing);

    HostPair other = HostPair::create("wss://relay.example.net/signal", "Studio", std::nullopt, kNow);
    EXPECT_NE(other.hostToken, pair.hostToken);
    EXPECT_NE(other.invitation.key, pair.invitation.key);
}

TEST(HostPairTest, CreateWithIdentityCarriesItAndAFreshOwnerPairID) {
    HostIdentityRecord identity{1, hex64('9'), "morlane-" + std::string(32, '8')};
    HostPair pair = HostPair::create("ws://127.0.0.1:9000/signal", "Studio", identity, kNow);
    EXPECT_EQ(pair.invitation.durableHostID, identity.hostID);
    EXPECT_EQ(pair.invitation.localServiceName, identity.localServiceName);
    ASSERT_TRUE(pair.invitation.ownerPairID);
    EXPECT_EQ(pair.invitation.ownerPairID->size(), 64u);
    EXPECT_NO_THROW(pair.invitation.validate(kNow, true));

    Json json = pair.toJson();
    EXPECT_FALSE(json.contains("phoneName"));
    EXPECT_EQ(HostPair::fromJson(json), pair);
    pair.paired = true;
    pair.phoneName = "Ana's phone";
    EXPECT_EQ(HostPair::fromJson(parseJson(writeJson(pair.toJson()))), pair);
}

TEST(HostPairTest, NamesAreCutToWholeClustersWithinBothLimitsSoEveryComputerCanPair) {
    const std::string flag = "\U0001F1EB\U0001F1F7";  // one cluster of 8 bytes
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster of 18 bytes
    struct Case {
        std::string name;
        std::string expected;
    };
    std::string e100, e64, f100, f16, long150;
    for (int i = 0; i < 100; ++i) e100 += "é";
    for (int i = 0; i < 64; ++i) e64 += "é";
    for (int i = 0; i < 100; ++i) f100 += flag;
    for (int i = 0; i < 16; ++i) f16 += flag;
    const std::vector<Case> cases = {
        {std::string(150, 'a'), std::string(100, 'a')},
        {e100, e64},    // 100 clusters of 2 bytes: cut further to 128 bytes
        {f100, f16},    // 8-byte clusters: 16 fit
        {"Ana " + family + family + std::string(120, 'x'), "Ana " + family + family + std::string(88, 'x')},
        {std::string(60, 'x') + f16.substr(0, 9 * 8), std::string(60, 'x') + f16.substr(0, 8 * 8)},  // never half a cluster
    };
    for (const auto& c : cases) {
        HostPair pair = HostPair::create("wss://relay.example.net/signal", c.name, std::nullopt, kNow);
        EXPECT_EQ(pair.invitation.name, c.expected) << c.name;
        EXPECT_LE(pair.invitation.name.size(), 128u);
        EXPECT_NO_THROW(pair.invitation.validate(kNow, true)) << c.name;
    }
    // An empty name still fails validation: there is nothing to show.
    HostPair unnamed = HostPair::create("wss://relay.example.net/signal", "", std::nullopt, kNow);
    EXPECT_EQ(remoteErrorOf([&] { unnamed.invitation.validate(kNow, true); }), RemoteError::Kind::invalidPairing);
}

}  // namespace
