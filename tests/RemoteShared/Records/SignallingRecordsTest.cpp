/*
 * Covers the records used to set up a connection: ICE servers, media signals, renewal offers and
 * the handshake that reports why a Mac cannot share. The plain records share one pattern, in which
 * keysOf shows which keys are written, expectRoundTrip decodes them again, and malformed JSON must
 * throw JsonDecodeError. The handshake has two ways in. Its fromJson throws, while featuresIn and
 * requestedModeIn accept a missing or unusable body and answer with an empty set or picture mode.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Records/RenewalOffer.hpp"
#include "tests/RemoteShared/Records/RecordsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::keysOf;

TEST(ICEServerConfiguration, Json) {
    const ICEServerConfiguration stun{{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(stun.toJson()), "urls");
    testing::expectRoundTrip(stun);
    const ICEServerConfiguration turn{{"turn:a", "turns:b"}, std::string("user"), std::string("secret")};
    EXPECT_EQ(keysOf(turn.toJson()), "urls,username,credential");
    testing::expectRoundTrip(turn);
    EXPECT_THROW(ICEServerConfiguration::fromJson(parseJson(R"({"username":"u"})")), JsonDecodeError);
    // A single URL still has to be wrapped in a list.
    EXPECT_THROW(ICEServerConfiguration::fromJson(parseJson(R"({"urls":"stun:a"})")), JsonDecodeError);
    // An empty list satisfies the required key, and null counts as absent, so the result equals a
    // default record.
    EXPECT_EQ(ICEServerConfiguration::fromJson(parseJson(R"({"urls":[],"username":null})")), ICEServerConfiguration{});
}

TEST(MediaSignal, Json) {
    const MediaSignal candidate{"candidate", std::nullopt, std::string("candidate:1 1 udp 1 10.0.0.1 5000 typ host"),
                                std::nullopt, 0};
    EXPECT_EQ(keysOf(candidate.toJson()), "kind,candidate,line");
    testing::expectRoundTrip(candidate);
    // Kind is the one required key; an offer without its sdp still decodes.
    const MediaSignal offer = MediaSignal::fromJson(parseJson(R"({"kind":"offer"})"));
    EXPECT_EQ(offer, (MediaSignal{"offer", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_THROW(MediaSignal::fromJson(parseJson(R"({"sdp":"v=0"})")), JsonDecodeError);
    EXPECT_THROW(MediaSignal::fromJson(parseJson(R"({"kind":"candidate","line":"0"})")), JsonDecodeError);
    // One more than the largest 32-bit signed integer, which must be refused and not wrap to a
    // negative line.
    EXPECT_THROW(MediaSignal::fromJson(parseJson(R"({"kind":"candidate","line":2147483648})")), JsonDecodeError);
}

TEST(RenewalOffer, Json) {
    const RenewalOffer offer{1, std::nullopt, 30, 600.5};
    EXPECT_EQ(keysOf(offer.toJson()), "version,renewAfterSeconds,credentialSeconds");
    testing::expectRoundTrip(offer);
    // An absent second field is not the same as 0.
    EXPECT_NE(offer, (RenewalOffer{1, 0, 30, 600.5}));
    EXPECT_THROW(RenewalOffer::fromJson(parseJson(R"({"renewAfterSeconds":1})")), JsonDecodeError);
    EXPECT_THROW(RenewalOffer::fromJson(parseJson(R"({"version":1})")), JsonDecodeError);
    // Decoding checks shape and not range: version 2 and -1 seconds pass, credentialSeconds may be
    // missing, and the unknown key is ignored.
    EXPECT_EQ(RenewalOffer::fromJson(parseJson(R"({"version":2,"renewAfterSeconds":-1,"extra":true})")).version, 2);
}

std::optional<Bytes> body(const char* json) { return toBytes(json); }

TEST(MacShareBlockerHandshake, Features) {
    using H = MacShareBlocker::Handshake;
    using Set = std::set<std::string>;
    EXPECT_EQ(H::featuresIn(std::nullopt), Set{});
    EXPECT_EQ(H::requestedModeIn(std::nullopt), SessionMode::picture);
    // Nine features spoil the whole body, so the valid mode beside them is lost as well.
    const char* nine = R"({"features":["a","b","c","d","e","f","g","h","i"],"mode":"couch"})";
    EXPECT_EQ(H::featuresIn(body(nine)), Set{});
    EXPECT_EQ(H::requestedModeIn(body(nine)), SessionMode::picture);
    // A recognised option joins the feature set, while the unknown video.hdr.9 is left out.
    EXPECT_EQ(H::featuresIn(body(R"({"features":["blocker.2"],"options":["audio.listen.1","video.hdr.9"]})")),
              (Set{"blocker.2", "audio.listen.1"}));
    // All five options are dropped here, but the feature stays; trouble in options does not spoil
    // the body.
    EXPECT_EQ(H::featuresIn(body(R"({"features":["f"],"options":["video.clarity.1","clipboard.sync.1","audio.listen.1","session.end.1","audio.listen.1"]})")),
              (Set{"f"}));
    // Names are filtered singly: the one of 33 characters and the empty one go, and ok remains.
    EXPECT_EQ(H::featuresIn(body(R"({"features":["123456789012345678901234567890123","ok",""]})")), (Set{"ok"}));
    EXPECT_EQ(H::requestedModeIn(body(R"({"features":[],"mode":"couch"})")), SessionMode::couch);
    EXPECT_EQ(H::requestedModeIn(body(R"({"features":[],"mode":"Couch"})")), SessionMode::picture);
    // Without features the body does not decode, so its mode is not used.
    EXPECT_EQ(H::requestedModeIn(body(R"({"mode":"couch"})")), SessionMode::picture);
    // Valid JSON padded past 1024 bytes, so the fallback comes from its size alone.
    std::string large = R"({"features":["a"],"mode":"couch","pad":")" + std::string(1024, ' ') + "\"}";
    EXPECT_EQ(H::requestedModeIn(toBytes(large)), SessionMode::picture);
    EXPECT_EQ(H::featuresIn(toBytes(large)), Set{});
}

TEST(MacShareBlockerHandshake, Json) {
    using H = MacShareBlocker::Handshake;
    const H plain{{"blocker.1"}, std::nullopt, std::nullopt};
    EXPECT_EQ(writeJson(plain.toJson()), R"({"features":["blocker.1"]})");
    testing::expectRoundTrip(H{{"a"}, std::string("couch"), std::vector<std::string>{"session.end.1"}});
    EXPECT_THROW(H::fromJson(parseJson(R"({"mode":"couch"})")), JsonDecodeError);
    EXPECT_THROW(H::fromJson(parseJson(R"({"features":["a"],"options":"x"})")), JsonDecodeError);
}

TEST(MacShareBlocker, ToldAndRefusal) {
    using C = MacShareBlocker::Case;
    const MacShareBlocker approval{C::screenRecordingApproval};
    // The answer depends on what the peer says it understands. With blocker.1 the approval case is
    // replaced by screenRecordingOff, with blocker.2 it is passed on unchanged, and with neither
    // there is nothing to tell.
    EXPECT_EQ(approval.told({"blocker.1"}), MacShareBlocker{C::screenRecordingOff});
    EXPECT_EQ(approval.told({"blocker.2"}), approval);
    EXPECT_FALSE(approval.told({"other"}).has_value());
    EXPECT_EQ(MacShareBlocker{C::accessibilityOff}.told({"blocker.1"}), MacShareBlocker{C::accessibilityOff});

    const auto refusal = MacShareBlocker::Refusal::fromJson(parseJson(R"({"reason":"accessibilityOff"})"));
    EXPECT_EQ(refusal.reason, MacShareBlocker{C::accessibilityOff});
    EXPECT_EQ(writeJson(refusal.toJson()), R"({"reason":"accessibilityOff"})");
    EXPECT_THROW(MacShareBlocker::Refusal::fromJson(parseJson(R"({"reason":"busy"})")), JsonDecodeError);
}

}  // namespace
}  // namespace morlane
