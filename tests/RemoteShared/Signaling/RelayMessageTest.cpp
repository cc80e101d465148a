/*
 * Checks that relay messages become JSON text and come back unchanged, and that malformed text is
 * refused. One message with every field set feeds the encoding and round-trip tests and also
 * serves as the first fuzz seed. A table of short texts then fixes which shapes decode, and a
 * seeded generator mutates valid messages and makes random bytes to look for inputs that break the
 * round trip.
 */
#include "RemoteShared/Signaling/RelayMessage.hpp"

#include <gtest/gtest.h>

#include <random>

#include "bench/fuzz/RelayMessageFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The values are chosen for their edges. `online` is false, so a field must be written because it
// is set and not because it is true. INT64_MAX has no exact double (it would round up to 2^63), so
// `revision` survives only if it stays an integer throughout. 0.25 and 300.5 are exact in binary
// and compare equal after a trip through text.
RelayMessage fullMessage() {
    RelayMessage m;
    m.type = "anything";
    m.guest = GuestRelayFrame{};
    m.guest->operation = "ready";
    m.guest->requestID = "r1";
    m.version = 1;
    m.role = "host";
    m.room = std::string(64, 'a');
    m.token = std::string(64, 'b');
    m.clientTokenHash = std::string(64, 'c');
    m.payload = R"({"sealed":"x/y"})";
    m.online = false;
    m.code = "peer_unavailable";
    // One server without username and credential and one with both, so the nested optional fields
    // are covered in both states.
    m.servers = std::vector<ICEServerConfiguration>{{{"stun:a.example:3478"}, std::nullopt, std::nullopt},
                                                    {{"turn:b.example"}, std::string("u"), std::string("p")}};
    m.policy = "relay";
    m.features = std::vector<std::string>{"renew.1", "route.1"};
    m.renew = RenewalOffer{1, 600.0, 300.5, std::nullopt};
    m.leaseSeconds = 600;
    m.renewAfterSeconds = 0.25;
    m.credentialSeconds = 3600;
    m.access = "local";
    m.epoch = std::string(32, 'd');
    m.revision = INT64_MAX;
    m.expiresAt = INT64_MIN;
    return m;
}

TEST(RelayMessageTest, EncodesOnlyPresentFields) {
    RelayMessage m;
    m.type = "renew";
    EXPECT_EQ(m.encode(), R"({"type":"renew"})");

    const Json json = parseJson(fullMessage().encode());
    // One key for each field that `fullMessage` sets. A new field on the message needs a value
    // there and a higher count here.
    EXPECT_EQ(json.size(), 21u);
    EXPECT_TRUE(json["version"].is_number_integer());
    // The payload is itself JSON text but must stay a string, not become a nested object.
    EXPECT_EQ(json["payload"], R"({"sealed":"x/y"})");
    EXPECT_EQ(json["revision"].get<std::int64_t>(), INT64_MAX);
}

TEST(RelayMessageTest, RoundTripsEveryField) {
    const RelayMessage m = fullMessage();
    EXPECT_EQ(RelayMessage::decode(m.encode()), m);
}

TEST(RelayMessageTest, DecodingRules) {
    struct Case {
        const char* text;
        bool decodes;
    };
    // Only `type` is required at the top level, and it must be a string. Unknown keys are skipped
    // and null counts as absent, but a present value of the wrong type is refused without
    // conversion: "5", 5.5 and true are no integers, and 1 is no boolean. Nested objects have
    // required keys of their own: `urls` in a server, `renewAfterSeconds` in a renewal offer,
    // `operation` in a guest frame.
    const std::vector<Case> cases = {
        {R"({"type":"peer"})", true},
        {R"({"type":"peer","online":null,"code":null,"renew":null,"servers":null})", true},
        {R"({"type":"peer","unknown":{"x":[1,2]},"online":true})", true},
        {R"({"online":true})", false},
        {R"({"type":null})", false},
        {R"({"type":7})", false},
        {R"(["type","peer"])", false},
        {R"("peer")", false},
        {R"({"type":"route","revision":"5"})", false},
        {R"({"type":"route","revision":5.5})", false},
        {R"({"type":"route","expiresAt":true})", false},
        {R"({"type":"peer","online":1})", false},
        {R"({"type":"renewed","leaseSeconds":"60"})", false},
        {R"({"type":"registered","features":["a",1]})", false},
        {R"({"type":"registered","renew":{"version":1}})", false},
        {R"({"type":"registered","renew":{"version":1,"renewAfterSeconds":30}})", true},
        {R"({"type":"ice","servers":[{"username":"u"}]})", false},
        {R"({"type":"ice","servers":{"urls":["stun:x"]}})", false},
        {R"({"type":"guest","guest":{"grantID":"g"}})", false},
        {R"({"type":"guest","guest":{"operation":"revoke"}})", true},
        {R"({"type":"signal","payload":{"sealed":1}})", false},
        {R"({"type":"signal")", false},
        {"", false},
    };
    for (const auto& c : cases) {
        bool decoded = true;
        // Only JsonDecodeError counts as a refusal. Any other exception escapes the loop and fails
        // the test.
        try {
            RelayMessage::decode(c.text);
        } catch (const JsonDecodeError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.text;
    }
}

TEST(RelayMessageTest, NullReadsAsAbsent) {
    const auto m = RelayMessage::decode(R"({"type":"peer","online":null})");
    EXPECT_EQ(m.type, "peer");
    EXPECT_FALSE(m.online.has_value());
    // The null is not written back, so absent and null cannot be told apart after decoding.
    EXPECT_EQ(m.encode(), R"({"type":"peer"})");
}

// Mutations of valid messages and random bytes: decoding refuses only with its own error
// and whatever it accepts survives a round trip.
TEST(RelayMessageTest, FuzzCorpusDecodesOrRefusesCleanly) {
    // The last seed holds 1e308, close to the largest double (about 1.8e308), so one inserted
    // digit can push the number out of range.
    std::vector<std::string> seeds = {
        fullMessage().encode(),
        R"({"type":"registered","features":["guest-v1"],"renew":{"version":1,"renewAfterSeconds":30}})",
        R"({"type":"route","version":1,"room":"ab","epoch":"00","revision":3,"access":"local","expiresAt":1e3})",
        R"({"type":"ice","servers":[{"urls":["stun:x"],"username":"u","credential":"c"}],"policy":"all"})",
        R"({"type":"guest","version":1,"guest":{"operation":"ready","servers":[{"urls":["turn:t"]}]}})",
        R"({"type":"error","code":"already_connected","leaseSeconds":1e308,"credentialSeconds":-0.0})",
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) test::exportFuzzSeed("relay_message", "seed-" + std::to_string(i), seeds[i]);
    const std::string alphabet = "{}[]\":,.-+0123456789eEtruefalsnl\\u \t\x01\xff\xc3\xa9";
    // The fixed seed gives the same corpus on each run with the same standard library.
    std::mt19937_64 random(0x5eed);
    // Returns an index from 0 to n - 1, and 0 when n is 0, where n - 1 would wrap around.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e) {
            // The position may equal the text's length, which insert, erase and substr accept as
            // the end. Overwriting needs a real character, so case 0 clamps the position and skips
            // empty text.
            const std::size_t at = pick(text.size() + 1);
            switch (pick(5)) {
                case 0:
                    if (!text.empty()) text[std::min(at, text.size() - 1)] = alphabet[pick(alphabet.size())];
                    break;
                case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
                case 2: text.erase(at, pick(8)); break;
                case 3: {
                    const std::string& other = seeds[pick(seeds.size())];
                    const std::size_t from = pick(other.size());
                    text.insert(at, other.substr(from, pick(24)));
                    break;
                }
                default: text = text.substr(0, at); break;
            }
        }
        ASSERT_NE(fuzz::relayMessageFuzzBody(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  fuzz::RelayFuzzOutcome::mismatch)
            << text;
    }
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(pick(64), '\0');
        for (auto& b : bytes) b = static_cast<char>(pick(256));
        ASSERT_NE(fuzz::relayMessageFuzzBody(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  fuzz::RelayFuzzOutcome::mismatch);
    }
}

}  // namespace
}  // namespace morlane
