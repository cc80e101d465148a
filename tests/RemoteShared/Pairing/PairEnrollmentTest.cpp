#include <gtest/gtest.h>

#include <regex>

#include "PairingSupport.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/PairEnrollment.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::hex64;
using morlane::testing::kNow;
using morlane::testing::remoteErrorOf;
using morlane::testing::sampleInvitation;

using Request = PairEnrollment::Request;

Request validRequest() {
    Request request;
    request.commitment = Bytes(32, 7);
    request.handshake.features = {"blocker.2"};
    request.phoneName = "Ana's phone";
    return request;
}

// Both halves of one enrollment, built with our own functions in both roles.
struct Exchange {
    PairInvitation invitation = sampleInvitation();
    std::string requestID = hex64('a');
    std::string sessionID = hex64('b');
    PairEnrollment::Ephemeral phone = PairEnrollment::Ephemeral::make();
    PairEnrollment::Ephemeral host = PairEnrollment::Ephemeral::make();
    Request request;
    PairEnrollment::Challenge challenge{2, host.reveal};

    Exchange() {
        request.handshake.features = {"blocker.2", "clipboard.sync.1"};
        request.handshake.mode = "picture";
        request.phoneName = "Ana's phone";
        recommit();
    }
    void recommit() {
        request.commitment = PairEnrollment::commitment(invitation, requestID, phone.reveal, request.handshake,
                                                        request.phoneName);
    }
    PairEnrollment::Keys derive(bool isHost, const PairEnrollment::Reveal* phoneReveal = nullptr) const {
        return PairEnrollment::derive(invitation, requestID, sessionID, request, challenge,
                                      phoneReveal ? *phoneReveal : phone.reveal, isHost ? host : phone, isHost, kNow);
    }
};

// Every derived value differs (the transcript hash only when the transcript differs).
bool allDiffer(const PairEnrollment::Keys& a, const PairEnrollment::Keys& b, bool sameTranscript = false) {
    return a.sessionKey != b.sessionKey && a.trustKey != b.trustKey && a.trustToken != b.trustToken &&
           a.confirmationKey != b.confirmationKey && (sameTranscript || a.transcriptHash != b.transcriptHash) &&
           a.confirmation("host") != b.confirmation("host");
}

Bytes values(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (std::uint32_t w : words) {
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
    }
    return bytes;
}

TEST(PairEnrollmentTest, RequestValidationTable) {
    const std::string f32(32, 'f');
    const std::vector<std::tuple<const char*, std::function<void(Request&)>, bool>> cases = {
        {"valid", [](Request&) {}, true},
        {"8 features of 32 bytes and 4 options",
         [&](Request& r) {
             r.handshake.features = std::vector<std::string>(8, f32);
             r.handshake.options = std::vector<std::string>(4, "x");
         },
         true},
        {"9 features", [&](Request& r) { r.handshake.features = std::vector<std::string>(9, "f"); }, false},
        {"empty feature", [](Request& r) { r.handshake.features = {""}; }, false},
        {"33-byte feature", [&](Request& r) { r.handshake.features = {f32 + "f"}; }, false},
        {"5 options", [](Request& r) { r.handshake.options = std::vector<std::string>(5, "o"); }, false},
        {"long option text", [](Request& r) { r.handshake.options = {std::string(200, 'o')}; }, true},
        {"version 1", [](Request& r) { r.version = 1; }, false},
        {"commitment 31", [](Request& r) { r.commitment.pop_back(); }, false},
        {"name with spaces around", [](Request& r) { r.phoneName = " Ana "; }, false},
        {"name with a double space", [](Request& r) { r.phoneName = "Ana  B"; }, false},
        {"empty name", [](Request& r) { r.phoneName = ""; }, false},
        {"no name", [](Request& r) { r.phoneName.reset(); }, true},
    };
    for (const auto& [label, change, valid] : cases) {
        Request request = validRequest();
        change(request);
        auto error = remoteErrorOf([&] { PairEnrollment::validate(request); });
        EXPECT_EQ(error, valid ? std::nullopt : std::optional(RemoteError::Kind::invalidMessage)) << label;
    }
}

TEST(PairEnrollmentTest, DecodeLimitsTheBody) {
    EXPECT_EQ(remoteErrorOf([] { PairEnrollment::decode<Request>(std::nullopt); }), RemoteError::Kind::invalidMessage);
    std::string json = writeJson(validRequest().toJson());
    std::string padded = json.substr(0, json.size() - 1) + R"(,"pad":")";
    padded += std::string(4096 - padded.size() - 2, 'p') + "\"}";
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_EQ(PairEnrollment::decode<Request>(toBytes(padded)), validRequest());
    padded.insert(padded.size() - 2, "p");
    EXPECT_EQ(remoteErrorOf([&] { PairEnrollment::decode<Request>(toBytes(padded)); }),
              RemoteError::Kind::invalidMessage);
    EXPECT_THROW(PairEnrollment::decode<Request>(toBytes("{}")), JsonDecodeError);
    EXPECT_THROW(PairEnrollment::decode<PairEnrollment::Proof>(toBytes("nope")), JsonDecodeError);
}

TEST(PairEnrollmentTest, CanonicalEncodings) {
    EXPECT_EQ(toString(PairEnrollment::encoded(std::optional<std::string>())), "null");
    EXPECT_EQ(toString(PairEnrollment::encoded(std::optional<std::string>("a/b"))), R"("a\/b")");
    PairEnrollment::Challenge challenge{2, {Bytes(2, 0xff), Bytes(1, 0)}};
    EXPECT_EQ(toString(PairEnrollment::encoded(challenge)), R"({"reveal":{"nonce":"AA==","publicKey":"\/\/8="},"version":2})");
    Request request = validRequest();
    request.phoneName.reset();
    EXPECT_EQ(toString(PairEnrollment::encoded(request)).find("phoneName"), std::string::npos);

    EXPECT_EQ(PairEnrollment::canonical({toBytes("ab"), Bytes(), Bytes{9}}),
              (Bytes{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 1, 9}));
    EXPECT_TRUE(PairEnrollment::canonical({}).empty());
}

TEST(PairEnrollmentTest, ComparisonCodeDraw) {
    EXPECT_EQ(PairEnrollment::comparisonCode(values({4293999999u, 0, 0, 0, 0, 0, 0, 0})), "999 999");
    EXPECT_EQ(PairEnrollment::comparisonCode(values({4294000000u, 123456, 0, 0, 0, 0, 0, 0})), "123 456");
    EXPECT_EQ(PairEnrollment::comparisonCode(values({0xffffffffu, 4294000000u, 1000007, 0, 0, 0, 0, 0})), "000 007");
    EXPECT_EQ(PairEnrollment::comparisonCode(values({0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                                     0xffffffffu, 0xffffffffu, 42})),
              "000 042");
    EXPECT_EQ(remoteErrorOf([] {
                  PairEnrollment::comparisonCode(values({4294000000u, 4294000001u, 0xffffffffu, 0xffffffffu,
                                                         0xffffffffu, 0xffffffffu, 0xffffffffu, 4294967295u}));
              }),
              RemoteError::Kind::invalidMessage);
}

TEST(PairEnrollmentTest, BothRolesDeriveTheSameKeysAndConfirmOnlyTheRightRole) {
    Exchange exchange;
    PairEnrollment::Keys host = exchange.derive(true);
    PairEnrollment::Keys phone = exchange.derive(false);
    EXPECT_EQ(host.sessionKey, phone.sessionKey);
    EXPECT_EQ(host.trustKey, phone.trustKey);
    EXPECT_EQ(host.trustToken, phone.trustToken);
    EXPECT_EQ(host.comparisonCode, phone.comparisonCode);
    EXPECT_EQ(host.transcriptHash, phone.transcriptHash);
    EXPECT_TRUE(hexText::isLowercase(host.trustToken, 64));
    EXPECT_TRUE(std::regex_match(host.comparisonCode, std::regex("[0-9]{3} [0-9]{3}")));
    EXPECT_NE(host.sessionKey, host.trustKey);

    const Bytes fromPhone = phone.confirmation(PairEnrollment::phoneRole);
    const Bytes fromHost = host.confirmation(PairEnrollment::hostRole);
    EXPECT_EQ(fromPhone.size(), 32u);
    EXPECT_TRUE(host.confirms(fromPhone, "phone"));
    EXPECT_FALSE(host.confirms(fromPhone, "host"));
    EXPECT_FALSE(host.confirms(fromHost, "phone"));
    EXPECT_TRUE(phone.confirms(fromHost, "host"));
    Bytes flipped = fromPhone;
    flipped[0] ^= 1;
    EXPECT_FALSE(host.confirms(flipped, "phone"));
    EXPECT_FALSE(host.confirms(Bytes(fromPhone.begin(), fromPhone.end() - 1), "phone"));
}

TEST(PairEnrollmentTest, EveryTranscriptByteAndTheSecretChangeEveryKey) {
    const Bytes secret(32, 0x11);
    const Bytes transcript = Exchange().derive(true).transcriptHash;  // any 32 bytes will do
    const PairEnrollment::Keys base = PairEnrollment::Keys::make(secret, transcript);
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        Bytes changed = transcript;
        changed[i] ^= 0x01;
        EXPECT_TRUE(allDiffer(base, PairEnrollment::Keys::make(secret, changed))) << i;
    }
    Bytes otherSecret = secret;
    otherSecret[31] ^= 0x80;
    EXPECT_TRUE(allDiffer(base, PairEnrollment::Keys::make(otherSecret, transcript), true));

    // Through derivation: another session identifier.
    Exchange exchange;
    const PairEnrollment::Keys first = exchange.derive(true);
    exchange.sessionID = hex64('c');
    EXPECT_TRUE(allDiffer(first, exchange.derive(true)));
}

TEST(PairEnrollmentTest, DerivationRefusals) {
    struct Case {
        const char* label;
        std::function<void(Exchange&)> change;
        RemoteError::Kind error;
    };
    const std::vector<Case> cases = {
        {"expired a second ago", [](Exchange& e) { e.invitation.expires = kNow - 1; }, RemoteError::Kind::invalidPairing},
        {"invitation version 1", [](Exchange& e) { e.invitation.version = 1; e.recommit(); },
         RemoteError::Kind::invalidMessage},
        {"challenge version 3", [](Exchange& e) { e.challenge.version = 3; }, RemoteError::Kind::invalidMessage},
        {"request not valid", [](Exchange& e) { e.request.phoneName = " x"; }, RemoteError::Kind::invalidMessage},
        {"uppercase request ID", [](Exchange& e) { e.requestID = std::string(64, 'A'); e.recommit(); },
         RemoteError::Kind::invalidMessage},
        {"short session ID", [](Exchange& e) { e.sessionID.pop_back(); }, RemoteError::Kind::invalidMessage},
        {"short host nonce", [](Exchange& e) { e.challenge.reveal.nonce.pop_back(); }, RemoteError::Kind::invalidMessage},
        {"challenge not ours", [](Exchange& e) { e.challenge.reveal.nonce[0] ^= 1; }, RemoteError::Kind::invalidMessage},
        {"wrong commitment", [](Exchange& e) { e.request.commitment[0] ^= 1; }, RemoteError::Kind::invalidMessage},
        {"commitment over another name", [](Exchange& e) { e.request.phoneName = "Bo"; },
         RemoteError::Kind::invalidMessage},
    };
    for (const auto& c : cases) {
        Exchange exchange;
        c.change(exchange);
        EXPECT_EQ(remoteErrorOf([&] { exchange.derive(true); }), c.error) << c.label;
    }

    // A proof whose nonce differs in one byte from the committed reveal.
    Exchange exchange;
    PairEnrollment::Reveal other = exchange.phone.reveal;
    other.nonce[17] ^= 0x20;
    EXPECT_EQ(remoteErrorOf([&] { exchange.derive(true, &other); }), RemoteError::Kind::invalidMessage);
    EXPECT_NO_THROW(exchange.derive(true));  // nothing else changed

    // A low-order phone key gives an all-zero secret.
    for (const Bytes& lowOrder : {Bytes(32, 0), Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        Exchange zero;
        zero.phone.reveal.publicKey = lowOrder;
        zero.recommit();
        EXPECT_EQ(remoteErrorOf([&] { zero.derive(true); }), RemoteError::Kind::invalidMessage);
    }
}

}  // namespace
