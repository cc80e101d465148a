/*
 * Tests the exchange by which a phone proves to the host on the local network that it holds the
 * invitation key. The host makes a LocalOwnerChallenge from an invitation, the phone answers with
 * a LocalOwnerResponse that carries the challenge, a nonce of its own and a code over both, and
 * the host validates this against the challenge it issued. Time is passed in as a number, so
 * expiry can be tested to the millisecond. The last test covers the length header that frames
 * signalling messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PairingSupport.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/LocalOwnerResponse.hpp"
#include "RemoteShared/Pairing/LocalSignalFraming.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::hex64;
using morlane::testing::kNow;
using morlane::testing::remoteErrorOf;
using morlane::testing::sampleInvitation;

using Change = std::function<void(LocalOwnerChallenge&)>;

TEST(LocalOwnerChallengeTest, MakeTakesTheInvitationIdentifiersAndFreshValues) {
    const PairInvitation invitation = sampleInvitation();
    LocalOwnerChallenge challenge = LocalOwnerChallenge::make(invitation, kNow);
    EXPECT_EQ(challenge.hostID, *invitation.durableHostID);
    EXPECT_EQ(challenge.ownerPairID, *invitation.ownerPairID);
    EXPECT_TRUE(hexText::isLowercase(challenge.epoch, 32));
    EXPECT_TRUE(hexText::isLowercase(challenge.nonce, 64));
    EXPECT_EQ(challenge.expires, kNow + 20);
    // Same invitation and same time, so a difference in epoch or nonce can come only from fresh
    // values.
    LocalOwnerChallenge other = LocalOwnerChallenge::make(invitation, kNow);
    EXPECT_NE(other.epoch, challenge.epoch);
    EXPECT_NE(other.nonce, challenge.nonce);
    EXPECT_EQ(LocalOwnerChallenge::fromJson(parseJson(writeJson(challenge.toJson()))), challenge);

    // Both identifiers must be present and be 64 lowercase hexadecimal digits. The same broken
    // invitation gives two errors: make() calls it an invalid pairing, while validate() reports
    // that the existing challenge does not fit, which is `stale`.
    for (const std::function<void(PairInvitation&)>& change : std::vector<std::function<void(PairInvitation&)>>{
             [](PairInvitation& i) { i.durableHostID.reset(); },
             [](PairInvitation& i) { i.ownerPairID.reset(); },
             [](PairInvitation& i) { i.durableHostID = std::string(64, 'A'); },
             [](PairInvitation& i) { i.ownerPairID = std::string(63, 'a'); },
         }) {
        PairInvitation broken = sampleInvitation();
        change(broken);
        EXPECT_EQ(remoteErrorOf([&] { LocalOwnerChallenge::make(broken, kNow); }), RemoteError::Kind::invalidPairing);
        EXPECT_EQ(remoteErrorOf([&] { challenge.validate(broken, kNow); }), RemoteError::Kind::stale);
    }
}

TEST(LocalOwnerChallengeTest, ValidationTable) {
    const PairInvitation invitation = sampleInvitation();
    // The expiry must lie after now and at most 20 seconds ahead: now itself is refused, exactly
    // 20 passes and 20.001 is refused. The upper bound keeps a challenge from claiming a longer
    // life than make() gives. Each of the other rows spoils a single field.
    const std::vector<std::tuple<const char*, Change, bool>> cases = {
        {"fresh", [](LocalOwnerChallenge&) {}, true},
        {"expires now", [](LocalOwnerChallenge& c) { c.expires = kNow; }, false},
        {"expired", [](LocalOwnerChallenge& c) { c.expires = kNow - 0.001; }, false},
        {"expires in exactly 20 s", [](LocalOwnerChallenge& c) { c.expires = kNow + 20; }, true},
        {"expires in 20.001 s", [](LocalOwnerChallenge& c) { c.expires = kNow + 20.001; }, false},
        {"uppercase hostID", [](LocalOwnerChallenge& c) { c.hostID = std::string(64, '4'); c.hostID[0] = 'A'; }, false},
        {"other hostID", [](LocalOwnerChallenge& c) { c.hostID = hex64('7'); }, false},
        {"other ownerPairID", [](LocalOwnerChallenge& c) { c.ownerPairID = hex64('7'); }, false},
        {"uppercase epoch", [](LocalOwnerChallenge& c) { c.epoch = std::string(32, 'E'); }, false},
        {"64-character epoch", [](LocalOwnerChallenge& c) { c.epoch = hex64('e'); }, false},
        {"uppercase nonce", [](LocalOwnerChallenge& c) { c.nonce = std::string(64, 'F'); }, false},
        {"short nonce", [](LocalOwnerChallenge& c) { c.nonce.pop_back(); }, false},
    };
    for (const auto& [label, change, valid] : cases) {
        SCOPED_TRACE(label);
        LocalOwnerChallenge challenge = LocalOwnerChallenge::make(invitation, kNow);
        change(challenge);
        auto error = remoteErrorOf([&] { challenge.validate(invitation, kNow); });
        // Refusals carry the same `stale` error whichever field is wrong. An empty optional means
        // that validate() did not throw.
        EXPECT_EQ(error, valid ? std::nullopt : std::optional(RemoteError::Kind::stale));
    }
}

TEST(LocalOwnerResponseTest, PhoneResponsePassesTheHostCheck) {
    const PairInvitation invitation = sampleInvitation();
    const LocalOwnerChallenge challenge = LocalOwnerChallenge::make(invitation, kNow);
    // Answering one second later does not extend the deadline, which stays that of the challenge:
    // kNow + 19.999 still passes below, kNow + 20 does not.
    LocalOwnerResponse response = LocalOwnerResponse::make(challenge, invitation, kNow + 1);
    EXPECT_TRUE(hexText::isLowercase(response.clientNonce, 64));
    EXPECT_EQ(response.authentication.size(), 32u);
    EXPECT_NO_THROW(response.validate(challenge, invitation, kNow + 19.999));

    // Through JSON, as the transport carries it.
    LocalOwnerResponse carried = LocalOwnerResponse::fromJson(parseJson(writeJson(response.toJson())));
    EXPECT_EQ(carried, response);
    EXPECT_NO_THROW(carried.validate(challenge, invitation, kNow + 1));

    // The code is HMAC-SHA256 under the invitation key of the body below (checked with an
    // independent HMAC over a body assembled here).
    const std::string body = "morlane-lan-owner.v1.0|" + challenge.hostID + "|" + challenge.ownerPairID + "|" +
                             challenge.epoch + "|" + challenge.nonce + "|" +
                             std::to_string(static_cast<long long>((kNow + 20 + 978307200.0) * 1000)) + "|" +
                             response.clientNonce;
    EXPECT_EQ(LocalOwnerResponse::authenticatedBody(challenge, response.clientNonce), body);
    EXPECT_EQ(response.authentication, crypto::hmacSha256(invitation.key, asBytes(body)));

    // Too late: the embedded challenge has expired.
    EXPECT_EQ(remoteErrorOf([&] { response.validate(challenge, invitation, kNow + 20); }), RemoteError::Kind::stale);
    // The phone side checks the expiry as well and makes no answer to a challenge that has run
    // out.
    EXPECT_EQ(remoteErrorOf([&] { LocalOwnerResponse::make(challenge, invitation, kNow + 21); }),
              RemoteError::Kind::stale);
}

TEST(LocalOwnerResponseTest, RefusalTable) {
    const PairInvitation invitation = sampleInvitation();
    const LocalOwnerChallenge issued = LocalOwnerChallenge::make(invitation, kNow);

    // A response whose code is correct for the challenge it carries, which differs from the issued one.
    auto answering = [&](const Change& change) {
        LocalOwnerChallenge other = issued;
        change(other);
        LocalOwnerResponse response;
        response.challenge = other;
        response.clientNonce = hex64('c');
        response.authentication = LocalOwnerResponse::mac(other, response.clientNonce, invitation.key);
        return response;
    };
    // The digit is swapped between '0' and '1' so that it really changes and stays valid
    // hexadecimal. Taking 0.5 off the expiry leaves 19.5 seconds, so the challenge is still in
    // time and the error is `invalidMessage`, not `stale`.
    for (const auto& [label, change] : std::vector<std::pair<const char*, Change>>{
             {"epoch", [](LocalOwnerChallenge& c) { c.epoch[0] = c.epoch[0] == '0' ? '1' : '0'; }},
             {"nonce", [](LocalOwnerChallenge& c) { c.nonce[5] = c.nonce[5] == '0' ? '1' : '0'; }},
             {"expiry", [](LocalOwnerChallenge& c) { c.expires -= 0.5; }},
         }) {
        LocalOwnerResponse response = answering(change);
        EXPECT_EQ(remoteErrorOf([&] { response.validate(issued, invitation, kNow); }), RemoteError::Kind::invalidMessage)
            << label;
    }

    // The unchanged answer must pass, which shows that the helper itself builds valid responses.
    // The variants below start from it.
    LocalOwnerResponse good = answering([](LocalOwnerChallenge&) {});
    EXPECT_NO_THROW(good.validate(issued, invitation, kNow));

    LocalOwnerResponse badNonce = good;
    badNonce.clientNonce = std::string(64, 'C');
    // The code is recomputed for the uppercase nonce, leaving the form of the nonce as the one
    // thing wrong.
    badNonce.authentication = LocalOwnerResponse::mac(issued, badNonce.clientNonce, invitation.key);
    EXPECT_EQ(remoteErrorOf([&] { badNonce.validate(issued, invitation, kNow); }), RemoteError::Kind::invalidMessage);

    LocalOwnerResponse wrongCode = good;
    // Flips one bit in the last of the 32 bytes, so a comparison that stops early would miss it.
    wrongCode.authentication[31] ^= 1;
    EXPECT_EQ(remoteErrorOf([&] { wrongCode.validate(issued, invitation, kNow); }), RemoteError::Kind::invalidMessage);
    // Now 31 bytes long: a shortened code must be refused and not compared over its own length.
    wrongCode.authentication.pop_back();
    EXPECT_EQ(remoteErrorOf([&] { wrongCode.validate(issued, invitation, kNow); }), RemoteError::Kind::invalidMessage);

    PairInvitation otherKey = invitation;
    // Same length but another key, so the code computed by the host no longer matches.
    otherKey.key[0] ^= 1;
    EXPECT_EQ(remoteErrorOf([&] { good.validate(issued, otherKey, kNow); }), RemoteError::Kind::invalidMessage);
    // With a key one byte short the error depends on the caller: validate() still answers
    // `invalidMessage`, whereas mac() and make() report the unusable key as `invalidPairing`.
    otherKey.key.pop_back();
    EXPECT_EQ(remoteErrorOf([&] { good.validate(issued, otherKey, kNow); }), RemoteError::Kind::invalidMessage);
    EXPECT_EQ(remoteErrorOf([&] { LocalOwnerResponse::mac(issued, good.clientNonce, otherKey.key); }),
              RemoteError::Kind::invalidPairing);
    EXPECT_EQ(remoteErrorOf([&] { LocalOwnerResponse::make(issued, otherKey, kNow); }),
              RemoteError::Kind::invalidPairing);
}

TEST(LocalOwnerResponseTest, ExpiryMillisecondsAreTruncated) {
    // The result is (expires + 978307200) * 1000 with the fraction cut off. 800000000.9999 gives
    // 1778307200999.9 and so ends in 999; rounding would give another number and thus another code
    // than the other side's. For -978307200.0005 the product is -0.5, which becomes 0 where
    // flooring would give -1.
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {0.0, 978307200000},
        {800000000.9999, 1778307200999},
        {800000000.5, 1778307200500},
        {800000020.0, 1778307220000},
        {-978307200.0005, 0},        // truncated toward zero, not floored
        {-978307200.5, -500},
    };
    for (const auto& [expires, milliseconds] : cases) {
        EXPECT_EQ(LocalOwnerResponse::expiryMilliseconds(expires), milliseconds) << expires;
    }
    LocalOwnerChallenge challenge = LocalOwnerChallenge::make(sampleInvitation(), kNow);
    challenge.expires = 800000000.9999;
    // The truncated number has to appear in the body too, as the field just before the client
    // nonce.
    EXPECT_TRUE(LocalOwnerResponse::authenticatedBody(challenge, hex64('c')).ends_with("|1778307200999|" + hex64('c')));
    // Values that no signed 64-bit count can hold are refused instead of overflowing.
    challenge.expires = 1e300;
    EXPECT_EQ(remoteErrorOf([&] { LocalOwnerResponse::authenticatedBody(challenge, hex64('c')); }),
              RemoteError::Kind::invalidMessage);
}

// The header is the payload length in four bytes, highest byte first, and the accepted lengths run
// from 1 to 262144. For example 262144 is 4 * 65536, hence {0, 4, 0, 0}.
TEST(LocalSignalFramingTest, HeaderAndLength) {
    using Header = std::array<std::uint8_t, 4>;
    EXPECT_EQ(LocalSignalFraming::header(1), (Header{0, 0, 0, 1}));
    EXPECT_EQ(LocalSignalFraming::header(262144), (Header{0, 4, 0, 0}));
    EXPECT_EQ(LocalSignalFraming::header(0x012345), (Header{0, 1, 0x23, 0x45}));
    // Zero and one past the limit, then two values that do not fit four unsigned bytes. These must
    // be refused as 64-bit numbers and not cut down first.
    for (std::int64_t length : {std::int64_t(0), std::int64_t(262145), std::int64_t(-1), std::int64_t(1) << 40}) {
        EXPECT_EQ(remoteErrorOf([&] { LocalSignalFraming::header(length); }), RemoteError::Kind::invalidMessage)
            << length;
    }
    EXPECT_EQ(LocalSignalFraming::length(Bytes{0, 0, 0, 1}), 1u);
    EXPECT_EQ(LocalSignalFraming::length(Bytes{0, 4, 0, 0}), 262144u);
    // Headers of 3, 5 and 0 bytes are refused for their size, the others for the length they
    // state: 0, 262145 and 16777216.
    for (const Bytes& header : {Bytes{0, 0, 1}, Bytes{0, 0, 0, 1, 0}, Bytes{0, 0, 0, 0}, Bytes{0, 4, 0, 1},
                                Bytes{1, 0, 0, 0}, Bytes{}}) {
        EXPECT_EQ(remoteErrorOf([&] { LocalSignalFraming::length(header); }), RemoteError::Kind::invalidMessage);
    }
    EXPECT_EQ(LocalSignalFraming::frame("abc"), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
    // frame() keeps to the same limits as header(): an empty payload and one of 262145 bytes are
    // both refused.
    EXPECT_EQ(remoteErrorOf([] { LocalSignalFraming::frame(""); }), RemoteError::Kind::invalidMessage);
    EXPECT_EQ(remoteErrorOf([] { LocalSignalFraming::frame(std::string(262145, 'x')); }),
              RemoteError::Kind::invalidMessage);
}

}  // namespace
