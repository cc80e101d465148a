/*
 * Checks the form rules of guest grants and signal envelopes, and their JSON. No real cryptography
 * is involved: keys and payloads are filler bytes of the right size, since these checks look at
 * form alone. Small helpers build a valid record and turn validation exceptions into a bool, and
 * the tests then change one property at a time. Times are passed in as milliseconds, so the
 * results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Case;

std::string token(char c) { return std::string(64, c); }

// The defaults give an acceptable key text of 65 bytes starting with 0x04. Changing either
// argument breaks just one of those conditions.
std::string keyText(std::uint8_t first = 0x04, std::size_t size = 65) {
    Bytes key(size, 0x11);
    key[0] = first;
    return base64Encode(key);
}

// Version and mode are left at their defaults, which validation accepts. The lifetime is 600000
// ms, already the longest allowed.
GuestGrant goodGrant() {
    GuestGrant g;
    g.hostID = token('a');
    g.grantID = token('b');
    g.ownerSessionID = token('c');
    g.scopeEpoch = "7";
    g.geometryEpoch = "12";
    g.scopeKind = "display";
    g.requestID = token('d');
    g.recipientPublicKey = keyText();
    g.recipientAgreementKey = keyText();
    g.hostAgreementKey = keyText();
    g.recipientNonce = token('e');
    g.hostNonce = token('f');
    g.origin = "https://guest.example.com";
    g.issuedAt = 1700000000000;
    g.expiresAt = 1700000600000;
    g.ticketHash = token('0');
    return g;
}

// Besides giving a bool, this checks that each refusal reports an invalid grant, so a failure of
// another kind is not mistaken for the expected one.
bool grantValid(const GuestGrant& g, std::int64_t now) {
    try {
        g.validate(now);
        return true;
    } catch (const GuestValidationError& error) {
        EXPECT_EQ(error.failure(), GuestValidation::Failure::invalidGrant);
        return false;
    }
}

TEST(GuestValidationTest, TokenEpochOrigin) {
    EXPECT_TRUE(GuestValidation::token(token('a')));
    EXPECT_FALSE(GuestValidation::token(token('A')));
    EXPECT_FALSE(GuestValidation::token(std::string(63, 'a')));

    // The largest accepted value is 2^64 - 1. One more must be refused and not wrap to 0, and
    // signs, spaces and leading zeros are refused so that a number has a single spelling.
    for (const char* good : {"7", "18446744073709551615", "10"}) EXPECT_TRUE(GuestValidation::epoch(good)) << good;
    for (const char* bad : {"0", "07", "+7", " 7", "", "18446744073709551616", "-1", "7a"}) {
        EXPECT_FALSE(GuestValidation::epoch(bad)) << bad;
    }

    struct Row {
        std::string origin;
        bool valid;
    };
    // Plain http passes only for the loopback hosts listed here. An origin is scheme, host and
    // optional port, so even a lone trailing slash makes it invalid.
    const std::vector<Row> origins{
        {"https://guest.example.com", true},
        {"https://guest.example.com:8443", true},
        {"https://guest.example.com/", false},
        {"http://localhost", true},
        {"http://localhost:8080", true},
        {"http://127.0.0.1:3000", true},
        {"http://[::1]:3000", true},
        {"http://[::1]", true},
        {"http://example.com", false},
        {"ftp://example.com", false},
        {"https://user@example.com", false},
        {"https://user:pw@example.com", false},
        {"https://example.com?x=1", false},
        {"https://example.com#f", false},
        {"example.com", false},
        {"https://", false},
    };
    for (const auto& row : origins) EXPECT_EQ(GuestValidation::origin(row.origin), row.valid) << row.origin;

    EXPECT_TRUE(GuestValidation::keyText(keyText()));
    EXPECT_FALSE(GuestValidation::keyText(keyText(0x02)));
    EXPECT_FALSE(GuestValidation::keyText(keyText(0x04, 64)));
    std::string unpadded = keyText();
    unpadded.pop_back();
    EXPECT_FALSE(GuestValidation::keyText(unpadded));
    EXPECT_FALSE(GuestValidation::keyText(keyText() + "\n"));
}

TEST(GuestGrantTest, Rules) {
    const std::int64_t now = 1700000000000;
    // Each row breaks one rule of a fresh grant. The 2^53 row moves both times, keeping a lifetime
    // of 10 ms, so the length limit cannot be what refuses it.
    const std::vector<Case<GuestGrant>> cases{
        {"valid", [](auto&) {}, true},
        {"version 2", [](auto& g) { g.version = 2; }, false},
        {"mode control", [](auto& g) { g.mode = "control"; }, false},
        {"uppercase host id", [](auto& g) { g.hostID = token('A'); }, false},
        {"63-digit ticket hash", [](auto& g) { g.ticketHash = std::string(63, '0'); }, false},
        {"epoch with leading zero", [](auto& g) { g.scopeEpoch = "07"; }, false},
        {"geometry epoch 0", [](auto& g) { g.geometryEpoch = "0"; }, false},
        {"scope kind screen", [](auto& g) { g.scopeKind = "screen"; }, false},
        {"compressed key", [](auto& g) { g.hostAgreementKey = keyText(0x03); }, false},
        {"origin with path", [](auto& g) { g.origin = "https://guest.example.com/x"; }, false},
        {"issuedAt 0", [](auto& g) { g.issuedAt = 0; }, false},
        {"ten minutes exactly", [](auto& g) { g.expiresAt = g.issuedAt + 600000; }, true},
        {"ten minutes and 1 ms", [](auto& g) { g.expiresAt = g.issuedAt + 600001; }, false},
        {"expiresAt 2^53", [](auto& g) { g.issuedAt = 9007199254740992 - 10; g.expiresAt = 9007199254740992; }, false},
    };
    for (const auto& c : cases) {
        auto g = goodGrant();
        c.change(g);
        // The 2^53 row is issued long after now; without the max it would be refused as not yet
        // valid, and its own rule would go untested.
        EXPECT_EQ(grantValid(g, std::max(now, g.issuedAt)), c.valid) << c.name;
    }
    const auto g = goodGrant();
    // The start of the validity window is included and the end is not: the grant holds at
    // expiresAt - 1 but no longer at expiresAt.
    EXPECT_TRUE(grantValid(g, g.issuedAt));
    EXPECT_FALSE(grantValid(g, g.issuedAt - 1));
    EXPECT_FALSE(grantValid(g, g.expiresAt));
    EXPECT_TRUE(grantValid(g, g.expiresAt - 1));
}

TEST(GuestGrantTest, SignedFieldsAndJson) {
    auto g = goodGrant();
    const auto fields = g.signedFields();
    // The order and count are part of what is signed, so moving a field would break existing
    // signatures. Times appear as decimal text.
    ASSERT_EQ(fields.size(), 18u);
    EXPECT_EQ(fields[0], "grant");
    EXPECT_EQ(fields[1], g.origin);
    EXPECT_EQ(fields[8], "view");
    EXPECT_EQ(fields[15], "1700000000000");
    EXPECT_EQ(fields[17], g.ticketHash);
    // The version is not among the signed fields, so changing it leaves the list equal.
    auto other = g;
    other.version = 2;
    EXPECT_EQ(other.signedFields(), fields);

    EXPECT_EQ(testing::keysOf(g.toJson()),
              "version,hostID,grantID,ownerSessionID,scopeEpoch,geometryEpoch,scopeKind,requestID,"
              "recipientPublicKey,recipientAgreementKey,hostAgreementKey,recipientNonce,hostNonce,"
              "origin,issuedAt,expiresAt,ticketHash,mode");
    testing::expectRoundTrip(g);
    Json missing = g.toJson();
    // A missing mode is an error when reading, even though a newly made grant has a default for
    // it.
    missing.erase("mode");
    EXPECT_THROW(GuestGrant::fromJson(missing), JsonDecodeError);
}

// The size counts bytes before base64 encoding.
GuestSignalEnvelope envelope(std::string sequence = "1", std::size_t payloadBytes = 16) {
    return {"guest", std::move(sequence), base64Encode(Bytes(payloadBytes, 7))};
}

// As with grants, the kind of failure is checked too, here an invalid message.
bool formatValid(const GuestSignalEnvelope& e, std::string_view direction = "guest") {
    try {
        e.validateFormat(direction);
        return true;
    } catch (const GuestValidationError& error) {
        EXPECT_EQ(error.failure(), GuestValidation::Failure::invalidMessage);
        return false;
    }
}

TEST(GuestSignalEnvelopeTest, Format) {
    EXPECT_TRUE(formatValid(envelope()));
    // Both upper limits at once: the sequence is 2^53 - 1 and the payload 131088 bytes. One more
    // of either is refused below.
    EXPECT_TRUE(formatValid(envelope("9007199254740991", 131088)));
    EXPECT_FALSE(formatValid(envelope("0")));
    EXPECT_FALSE(formatValid(envelope("01")));
    EXPECT_FALSE(formatValid(envelope("+1")));
    EXPECT_FALSE(formatValid(envelope("")));
    EXPECT_FALSE(formatValid(envelope("9007199254740992")));
    EXPECT_FALSE(formatValid(envelope("1", 15)));
    EXPECT_FALSE(formatValid(envelope("1", 131089)));
    // Sixty bytes encode to 80 characters, so the newline lands inside the text, where a lenient
    // decoder might skip it.
    auto broken = envelope("1", 60);
    broken.payload.insert(40, "\n");
    EXPECT_FALSE(formatValid(broken));
    EXPECT_FALSE(formatValid(envelope(), "host"));
    auto sideways = envelope();
    // The envelope and the expected direction agree here, yet it is still refused: the direction
    // must also be a known one.
    sideways.direction = "peer";
    EXPECT_FALSE(formatValid(sideways, "peer"));

    EXPECT_EQ(testing::keysOf(envelope().toJson()), "direction,sequence,payload");
    testing::expectRoundTrip(envelope());
    // The sequence must be a JSON string; a number is not converted.
    EXPECT_THROW(GuestSignalEnvelope::fromJson(parseJson(R"({"direction":"host","sequence":1,"payload":""})")),
                 JsonDecodeError);
}

}  // namespace
}  // namespace morlane
