/*
 * Checks how signalling messages are sealed and opened, and how replays are turned away. seal()
 * writes a ProtectedMessage as JSON, encrypts it with AES-GCM and encodes the result in Base64;
 * open() reverses these steps and then validates the fields. The key, room and sender role must
 * agree on both sides. Failures come as RemoteError for refused input, CryptoError for failed
 * decryption and JsonDecodeError for unreadable content. SessionReplayGuard is separate and tracks
 * the newest sequence number of one session.
 */
#include <gtest/gtest.h>

#include "PairingSupport.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/SessionReplayGuard.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::hex64;
using morlane::testing::remoteErrorOf;

ProtectedMessage message(std::optional<Bytes> body = toBytes("{\"sdp\":\"v=0\"}")) {
    return ProtectedMessage{1, "media", hex64('a'), hex64('b'), 7, std::move(body)};
}

// The key is the same for each room, so ciphers for different rooms differ only in the additional
// data.
SignalCipher cipher(char room = '1') { return SignalCipher(Bytes(32, 0x42), hex64(room)); }

// A sealed text of a plaintext chosen byte for byte, bypassing the message encoder.
std::string sealRaw(const SignalCipher& c, const std::string& plaintext, std::string_view sender) {
    // Using the cipher's own key and additional data makes authentication succeed, so open() goes
    // on to the checks behind it.
    return base64Encode(crypto::aesGcmSealCombined(c.key(), asBytes(plaintext), c.additionalData(sender)));
}

// Other exception types give nullopt, as does a normal return, so a test that names a kind fails
// if a RemoteError comes instead.
std::optional<crypto::CryptoError::Kind> cryptoErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const crypto::CryptoError& error) {
        return error.kind();
    } catch (...) {
    }
    return std::nullopt;
}

TEST(SignalCipherTest, ConstructionChecksKeyAndRoom) {
    EXPECT_NO_THROW(SignalCipher(Bytes(32), hex64('f')));
    for (std::size_t size : {0u, 31u, 33u}) {
        EXPECT_EQ(remoteErrorOf([&] { SignalCipher(Bytes(size), hex64('f')); }), RemoteError::Kind::invalidPairing);
    }
    // A room is exactly 64 lowercase hex characters: uppercase is refused, as are 63, 65 and 0
    // characters.
    for (const std::string& room : {std::string(64, 'F'), std::string(63, 'f'), std::string(65, 'f'), std::string()}) {
        EXPECT_EQ(remoteErrorOf([&] { SignalCipher(Bytes(32), room); }), RemoteError::Kind::invalidPairing) << room;
    }
}

TEST(SignalCipherTest, SealsWithFreshNoncesAndBindsRoomAndSender) {
    SignalCipher c = cipher();
    const std::string first = c.seal(message(), "host");
    const std::string second = c.seal(message(), "host");
    EXPECT_NE(first, second);
    EXPECT_EQ(c.open(first, "host"), message());
    EXPECT_EQ(c.open(second, "host"), message());

    EXPECT_EQ(cryptoErrorOf([&] { c.open(first, "client"); }), crypto::CryptoError::Kind::authenticationFailure);
    EXPECT_EQ(cryptoErrorOf([&] { cipher('2').open(first, "host"); }), crypto::CryptoError::Kind::authenticationFailure);
    SignalCipher otherKey(Bytes(32, 0x43), hex64('1'));
    EXPECT_EQ(cryptoErrorOf([&] { otherKey.open(first, "host"); }), crypto::CryptoError::Kind::authenticationFailure);

    auto sealed = *base64Decode(first);
    // Index 20 lies past the 12-byte nonce, so this flips one bit of the ciphertext and the tag no
    // longer matches.
    sealed[20] ^= 1;
    EXPECT_EQ(cryptoErrorOf([&] { c.open(base64Encode(sealed), "host"); }),
              crypto::CryptoError::Kind::authenticationFailure);
    // Too short for nonce and tag: the cipher's own error.
    EXPECT_EQ(cryptoErrorOf([&] { c.open(base64Encode(Bytes(27)), "host"); }),
              crypto::CryptoError::Kind::invalidParameter);

    // The additional data is the label, the room, "|" and the sender.
    EXPECT_EQ(toString(c.additionalData("client")), "morlane-sig.1|" + hex64('1') + "|client");
    EXPECT_EQ(SignalCipher::versionLabel.size(), 14u);
}

// The role must match exactly. A wrong role would fail authentication with a CryptoError, so
// getting invalidMessage from open() shows that the role is refused before decryption.
TEST(SignalCipherTest, OnlyHostAndClientRoles) {
    SignalCipher c = cipher();
    const std::string sealed = c.seal(message(), "client");
    for (const char* role : {"phone", "Host", "", "host "}) {
        EXPECT_EQ(remoteErrorOf([&] { c.seal(message(), role); }), RemoteError::Kind::invalidMessage) << role;
        EXPECT_EQ(remoteErrorOf([&] { c.open(sealed, role); }), RemoteError::Kind::invalidMessage) << role;
    }
}

TEST(SignalCipherTest, SizeLimits) {
    SignalCipher c = cipher();
    // A message whose plain JSON is exactly 128 KiB.
    ProtectedMessage big = message(Bytes());
    const std::size_t overhead = writeJson(big.toJson()).size();
    // Base64 turns 3 bytes into 4 characters. The JSON with an empty body is 205 bytes, so (131072
    // - 205) / 4 rounds down to 32716 groups, or 98148 bytes. The text then measures 131069 bytes,
    // and three letters of padding fill the rest.
    const std::size_t base64Room = (SignalCipher::maxPlaintextBytes - overhead) / 4 * 3;
    big.body = Bytes(base64Room);
    std::size_t size = writeJson(big.toJson()).size();
    // Pad the kind to reach the limit exactly.
    big.kind += std::string(SignalCipher::maxPlaintextBytes - size, 'k');
    ASSERT_EQ(writeJson(big.toJson()).size(), SignalCipher::maxPlaintextBytes);
    EXPECT_EQ(c.open(c.seal(big, "host"), "host"), big);

    big.kind += "k";
    EXPECT_EQ(remoteErrorOf([&] { c.seal(big, "host"); }), RemoteError::Kind::invalidMessage);
    // A peer that seals one byte more is refused after opening.
    const std::string oversized = sealRaw(c, writeJson(big.toJson()), "host");
    EXPECT_EQ(remoteErrorOf([&] { c.open(oversized, "host"); }), RemoteError::Kind::invalidMessage);

    // Texts over 180 KiB are refused before decoding, whatever they hold.
    EXPECT_EQ(remoteErrorOf([&] { c.open(std::string(184321, 'A'), "host"); }), RemoteError::Kind::invalidMessage);
    // Malformed Base64 (whitespace, bad characters, missing padding).
    const std::string good = c.seal(message(), "host");
    for (const std::string& text : {good + "\n", " " + good, good.substr(0, good.size() - 1), std::string("!!!!")}) {
        EXPECT_EQ(remoteErrorOf([&] { c.open(text, "host"); }), RemoteError::Kind::invalidMessage);
    }
}

// Sealing reuses one buffer per thread: a large message, then a small one, then a refused one and
// a small one again each seal exactly the message's own JSON text, nothing left from before.
TEST(SignalCipherTest, SealsExactlyTheMessageTextWhateverCameBefore) {
    const SignalCipher c = cipher();
    // The body alone has as many bytes as the limit, and Base64 makes it about a third longer, so
    // its JSON is over.
    ProtectedMessage oversized = message(Bytes(SignalCipher::maxPlaintextBytes, 0x11));
    const ProtectedMessage sequence[] = {message(Bytes(90000, 0x5a)), message(), message(std::nullopt),
                                         oversized, message(toBytes("tail"))};
    for (const ProtectedMessage& m : sequence) {
        const std::string text = writeJson(m.toJson());
        if (text.size() > SignalCipher::maxPlaintextBytes) {
            EXPECT_EQ(remoteErrorOf([&] { c.seal(m, "client"); }), RemoteError::Kind::invalidMessage);
            continue;
        }
        // Opens with the raw primitive because c.open() returns a parsed message, which would not
        // show the exact bytes that were sealed.
        const Bytes opened = crypto::aesGcmOpenCombined(c.key(), *base64Decode(c.seal(m, "client")),
                                                        c.additionalData("client"));
        EXPECT_EQ(toString(opened), text);
    }
}

TEST(SignalCipherTest, MessageChecksAfterOpening) {
    SignalCipher c = cipher();
    auto openText = [&](const std::string& json) { return c.open(sealRaw(c, json, "host"), "host"); };
    const std::string r = hex64('a');
    const std::string s = hex64('b');
    auto json = [](const std::string& version, const std::string& request, const std::string& session) {
        return R"({"version":)" + version + R"(,"kind":"media","request":")" + request + R"(","session":")" + session +
               R"(","sequence":1})";
    };
    // An empty session is allowed, while a session of ten characters is refused below.
    EXPECT_EQ(openText(json("1", r, "")).session, "");
    EXPECT_FALSE(openText(json("1", r, s)).body);
    for (const std::string& bad : {json("2", r, s), json("1", r.substr(1), s), json("1", r, "0123456789"),
                                   json("1", std::string(64, 'A'), s), json("1", r, std::string(64, 'B'))}) {
        EXPECT_EQ(remoteErrorOf([&] { openText(bad); }), RemoteError::Kind::invalidMessage) << bad;
    }
    // Content that cannot be read as a message raises JsonDecodeError, so callers of open() have
    // to expect more than RemoteError.
    EXPECT_THROW(openText(R"({"version":1})"), JsonDecodeError);
    EXPECT_THROW(openText("not json"), JsonDecodeError);
}

TEST(SignalCipherTest, MessageJsonLeavesOutAbsentBody) {
    Json json = message(std::nullopt).toJson();
    EXPECT_FALSE(json.contains("body"));
    EXPECT_EQ(writeJson(message(toBytes("hi")).toJson()),
              R"({"version":1,"kind":"media","request":")" + hex64('a') + R"(","session":")" + hex64('b') +
                  R"(","sequence":7,"body":"aGk="})");
    ProtectedMessage max = message();
    // The largest 64-bit value shows that the number stays an integer: a double would round it to
    // 2^64.
    max.sequence = UINT64_MAX;
    EXPECT_EQ(ProtectedMessage::fromJson(parseJson(writeJson(max.toJson()))), max);
}

TEST(SessionReplayGuardTest, AcceptsOnlyNewerMessagesOfItsSession) {
    // Starts with 5 as the newest number seen, so the next accepted one has to be at least 6.
    // Refused calls leave lastSequence untouched.
    SessionReplayGuard guard{hex64('a'), hex64('b'), 5};
    EXPECT_EQ(remoteErrorOf([&] { guard.accept(hex64('a'), hex64('b'), 5); }), RemoteError::Kind::stale);
    EXPECT_EQ(remoteErrorOf([&] { guard.accept(hex64('a'), hex64('b'), 4); }), RemoteError::Kind::stale);
    EXPECT_EQ(guard.lastSequence, 5u);
    guard.accept(hex64('a'), hex64('b'), 6);
    EXPECT_EQ(guard.lastSequence, 6u);
    EXPECT_EQ(remoteErrorOf([&] { guard.accept(hex64('a'), hex64('b'), 6); }), RemoteError::Kind::stale);
    // A high number does not help when either identifier belongs to another session.
    EXPECT_EQ(remoteErrorOf([&] { guard.accept(hex64('a'), hex64('c'), 1000); }), RemoteError::Kind::stale);
    EXPECT_EQ(remoteErrorOf([&] { guard.accept(hex64('c'), hex64('b'), 1000); }), RemoteError::Kind::stale);
    EXPECT_EQ(guard.lastSequence, 6u);
    guard.accept(hex64('a'), hex64('b'), 100);  // gaps are allowed
    EXPECT_EQ(guard.lastSequence, 100u);

    // A guard starting at 0 refuses 0 too, so a sender's first number has to be 1 or more.
    SessionReplayGuard fresh{hex64('a'), hex64('b'), 0};
    EXPECT_EQ(remoteErrorOf([&] { fresh.accept(hex64('a'), hex64('b'), 0); }), RemoteError::Kind::stale);
    fresh.accept(hex64('a'), hex64('b'), 1);
}

}  // namespace
