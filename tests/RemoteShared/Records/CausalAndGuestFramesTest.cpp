/*
 * Covers causal input envelopes and guest relay messages, along with the small stateful objects
 * that guard them. Envelopes carry numbered motion segments; the replay window refuses numbers
 * already seen or too old, and the ledger works out which segments of an envelope still have to be
 * applied. On the guest side, frames with many optional fields, invite links and a gate for
 * service resets are checked. The stateful objects are tested by sequences of calls, so the order
 * of lines inside those tests matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"
#include "RemoteShared/Records/InputCausalEnvelope.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Both values are 32 lowercase hex digits, the form the nonce rules below require. They differ, so
// a round trip that swapped nonce and anchor would show.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kAnchor = "fedcba9876543210fedcba9876543210";

RemoteAction motion(std::uint64_t epoch, std::string word = "moveTo") {
    RemoteAction action;
    action.action = std::move(word);
    action.x = 10;
    action.y = 20;
    action.epoch = epoch;
    return action;
}

// Numbers the segments from first to last, both included; a first of 0 means no segments at all.
// The envelope and its motions share epoch 9, because a mismatch between them is refused.
InputCausalEnvelope envelope(std::string kind, std::uint64_t first, std::uint64_t last,
                             std::uint64_t applied) {
    InputCausalEnvelope e{1, std::move(kind), kNonce, kAnchor, 9, applied, {}};
    for (std::uint64_t ordinal = first; first != 0 && ordinal <= last; ++ordinal) {
        e.segments.push_back({ordinal, motion(9)});
    }
    return e;
}

bool valid(const InputCausalEnvelope& e) {
    return !testing::throwsInvalidMessage([&] { e.validate(); });
}

TEST(InputCausalEnvelopeTest, Rules) {
    // Checked before anything else: if the motion itself were invalid, the refusals below would
    // pass for the wrong reason.
    ASSERT_FALSE(testing::throwsInvalidMessage([] { motion(9).validate(); }));
    // Ordinals 5 to 28 make 24 segments, the most allowed. The third line refuses an applied value
    // of 27, which lies below the last ordinal, 28.
    EXPECT_TRUE(valid(envelope("motion", 5, 28, 28)));
    EXPECT_FALSE(valid(envelope("motion", 5, 29, 29)));  // 25 segments
    EXPECT_FALSE(valid(envelope("motion", 5, 28, 27)));
    EXPECT_TRUE(valid(envelope("barrier", 5, 28, 28)));
    // The ordinals become 5, 6, 8 with applied at 8, so the skipped 7 is the only thing wrong.
    auto gap = envelope("motion", 5, 6, 8);
    gap.segments.push_back({8, motion(9)});
    EXPECT_FALSE(valid(gap));
    // The helper adds nothing when first is 0, so the segment with ordinal 0 has to be pushed by
    // hand.
    auto zeroOrdinal = envelope("motion", 0, 0, 0);
    zeroOrdinal.segments.push_back({0, motion(9)});
    EXPECT_FALSE(valid(zeroOrdinal));
    // Without segments a motion may report any applied value. The kinds ack and offer must not
    // carry segments at all.
    EXPECT_TRUE(valid(envelope("motion", 0, 0, 12345)));
    EXPECT_FALSE(valid(envelope("ack", 1, 1, 1)));
    EXPECT_FALSE(valid(envelope("offer", 1, 1, 1)));
    EXPECT_TRUE(valid(envelope("offer", 0, 0, 0)));
    EXPECT_FALSE(valid(envelope("hello", 0, 0, 0)));

    // Only the nonce changes between these checks, so one envelope is reused: uppercase, dashed,
    // 31 digits, then 33. Later checks alter other fields and rebuild the envelope so that no
    // earlier damage remains.
    auto e = envelope("motion", 1, 1, 1);
    e.nonce = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_FALSE(valid(e));
    e.nonce = "01234567-89ab-cdef-0123-456789abcdef";
    EXPECT_FALSE(valid(e));
    e.nonce = kNonce.substr(1);
    EXPECT_FALSE(valid(e));
    e.nonce = kNonce + "0";
    EXPECT_FALSE(valid(e));
    e = envelope("motion", 1, 1, 1);
    e.epoch = 0;
    EXPECT_FALSE(valid(e));
    e = envelope("motion", 1, 1, 1);
    e.segments[0].action.epoch = 8;
    EXPECT_FALSE(valid(e));
    e = envelope("motion", 1, 1, 1);
    // Envelopes carry pointer movement only: move and moveTo pass, while a click is refused even
    // with the right epoch.
    e.segments[0].action = motion(9, "click");
    EXPECT_FALSE(valid(e));
    e = envelope("motion", 1, 1, 1);
    e.segments[0].action = motion(9, "move");
    EXPECT_TRUE(valid(e));
    e = envelope("motion", 1, 1, 1);
    e.version = 2;
    EXPECT_FALSE(valid(e));
}

TEST(InputCausalEnvelopeTest, JsonForm) {
    const auto e = envelope("barrier", 3, 4, 4);
    EXPECT_EQ(testing::keysOf(e.toJson()), "version,kind,nonce,anchor,epoch,applied,segments");
    EXPECT_EQ(testing::keysOf(e.toJson()["segments"][0]), "ordinal,action");
    testing::expectRoundTrip(e);
    Json missing = e.toJson();
    missing.erase("segments");
    EXPECT_THROW(InputCausalEnvelope::fromJson(missing), JsonDecodeError);
    auto big = envelope("ack", 0, 0, UINT64_MAX);
    big.epoch = UINT64_MAX;
    testing::expectRoundTrip(big);
}

TEST(InputMotionReplayTest, Window) {
    InputMotionReplay replay;
    // The window reaches 128 back from the newest number, so 200 - 128 = 72 is the oldest
    // accepted. Its second use fails as a repeat and 71 fails as too old.
    replay.newest = 200;
    EXPECT_TRUE(replay.accepts(72));
    EXPECT_FALSE(replay.accepts(72));
    EXPECT_FALSE(replay.accepts(71));
    EXPECT_FALSE(replay.accepts(0));

    InputMotionReplay young;
    // With newest below 128, the unsigned subtraction 100 - 128 would wrap to a huge lower bound
    // and refuse everything. Accepting 1 shows that the bound is handled for small values.
    young.newest = 100;
    EXPECT_TRUE(young.accepts(1));

    InputMotionReplay window;
    // Feeds 201 numbers in. Those below 1000 - 128 = 872 are pruned, leaving 872 to 1000, which is
    // 129 entries because both ends count.
    for (std::uint64_t n = 800; n <= 1000; ++n) window.accepts(n);
    EXPECT_EQ(window.newest, 1000u);
    EXPECT_EQ(*window.seen.begin(), 872u);
    EXPECT_EQ(window.seen.size(), 129u);
    // A refused number must leave the window exactly as it was.
    const auto before = window;
    EXPECT_FALSE(window.accepts(871));
    EXPECT_EQ(window, before);
}

TEST(InputAppliedLedgerTest, Missing) {
    const auto e = envelope("barrier", 9, 14, 14);
    const auto ordinals = [](const std::vector<InputMotionSegment>& segments) {
        std::vector<std::uint64_t> out;
        for (const auto& s : segments) out.push_back(s.ordinal);
        return out;
    };
    // The ledger holds the last applied ordinal, and missing() returns the segments above it. At
    // 14 or beyond nothing is left to do, which is not an error.
    EXPECT_EQ(ordinals(InputAppliedLedger{10}.missing(e)), (std::vector<std::uint64_t>{11, 12, 13, 14}));
    EXPECT_TRUE(InputAppliedLedger{14}.missing(e).empty());
    EXPECT_TRUE(InputAppliedLedger{20}.missing(e).empty());
    // With 5 applied and segments starting at 9, ordinals 6 to 8 are in neither place. Applying
    // the rest would skip them, so the call throws stale instead of returning a partial list.
    try {
        InputAppliedLedger{5}.missing(e);
        ADD_FAILURE() << "expected stale";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.kind(), RemoteError::Kind::stale);
    }
    // With no segments to replay, a ledger behind the applied value cannot catch up and the call
    // throws; one already at 7 needs nothing.
    const auto bare = envelope("barrier", 0, 0, 7);
    EXPECT_THROW(InputAppliedLedger{3}.missing(bare), RemoteError);
    EXPECT_TRUE(InputAppliedLedger{7}.missing(bare).empty());
    // A ledger at 100 is past every segment, so the throw proves that the envelope is validated
    // before the nothing-missing result can be returned.
    auto invalid = e;
    invalid.epoch = 0;
    EXPECT_TRUE(testing::throwsInvalidMessage([&] { InputAppliedLedger{100}.missing(invalid); }));
}

std::string token(char c) { return std::string(64, c); }

GuestRelayFrame frameOf(std::string operation) {
    GuestRelayFrame f;
    f.operation = std::move(operation);
    return f;
}

TEST(GuestRelayFrameTest, JsonForm) {
    GuestRelayFrame bare = frameOf("ended");
    EXPECT_EQ(writeJson(bare.toJson()), R"({"operation":"ended"})");
    GuestRelayFrame zero = frameOf("created");
    // Zero is a present value and is written; only an unset field is left out.
    zero.expiresAt = 0;
    EXPECT_EQ(writeJson(zero.toJson()), R"({"operation":"created","expiresAt":0})");

    GuestRelayFrame full = frameOf("ready");
    full.grantID = token('a');
    full.sessionID = token('b');
    full.expiresAt = 1700000600000;
    full.servers = std::vector<ICEServerConfiguration>{{{"stun:stun.example.com:3478"}, std::nullopt, std::nullopt}};
    full.envelope = GuestSignalEnvelope{"host", "1", base64Encode(Bytes(16, 1))};
    full.grant = GuestGrant{};
    full.code = "42";
    // The keys follow a fixed order, not the order of the assignments above, and unset fields do
    // not appear.
    EXPECT_EQ(full.presentKeys(),
              (std::vector<std::string>{"operation", "grantID", "expiresAt", "grant", "sessionID",
                                        "servers", "envelope", "code"}));
    testing::expectRoundTrip(full);

    EXPECT_THROW(GuestRelayFrame::fromJson(parseJson(R"({"grantID":"x"})")), JsonDecodeError);
    // An incomplete nested envelope makes the whole frame fail to decode.
    EXPECT_THROW(GuestRelayFrame::fromJson(parseJson(R"({"operation":"signal","envelope":{"direction":"host"}})")),
                 JsonDecodeError);
    EXPECT_THROW(GuestRelayFrame::fromJson(parseJson(R"({"operation":"ready","expiresAt":"soon"})")),
                 JsonDecodeError);
    // A null value counts as absent, so this equals the frame with only an operation.
    EXPECT_EQ(GuestRelayFrame::fromJson(parseJson(R"({"operation":"ended","unknown":1,"ticket":null})")),
              bare);
}

TEST(GuestRelayFrameTest, ServersForm) {
    const auto servers = [](std::size_t count, std::size_t urls, std::string url) {
        std::vector<ICEServerConfiguration> list(count);
        for (auto& s : list) s.urls.assign(urls, url);
        return list;
    };
    // The prefix has 5 characters, so 2043 more make 2048, the longest URL accepted. The rows also
    // show 1 to 8 servers with 1 to 8 URLs each, and that http is refused while turn and turns
    // pass.
    const std::string longTurn = "turn:" + std::string(2043, 'h');
    EXPECT_TRUE(GuestRelayFrame::serversWellFormed(servers(8, 8, longTurn)));
    EXPECT_FALSE(GuestRelayFrame::serversWellFormed(servers(8, 8, longTurn + "h")));
    EXPECT_FALSE(GuestRelayFrame::serversWellFormed(servers(9, 1, "stun:a")));
    EXPECT_FALSE(GuestRelayFrame::serversWellFormed(servers(1, 0, "stun:a")));
    EXPECT_FALSE(GuestRelayFrame::serversWellFormed(servers(1, 9, "stun:a")));
    EXPECT_FALSE(GuestRelayFrame::serversWellFormed(servers(0, 0, "")));
    EXPECT_FALSE(GuestRelayFrame::serversWellFormed(servers(1, 1, "http://a")));
    EXPECT_TRUE(GuestRelayFrame::serversWellFormed(servers(1, 1, "turns:a")));
}

GuestInviteLink goodLink() {
    Bytes key(65, 0x22);
    key[0] = 0x04;
    return {1, token('1'), token('2'), token('3'), base64Encode(key), 1700000600000};
}

// Building the URL is what validates the link, so a refusal shows up as an exception. Only the
// invalidMessage failure counts; any other exception type escapes and fails the test.
bool linkRefused(const GuestInviteLink& link, std::string origin) {
    try {
        link.url(origin);
        return false;
    } catch (const GuestValidationError& error) {
        return error.failure() == GuestValidation::Failure::invalidMessage;
    }
}

TEST(GuestInviteLinkTest, Url) {
    const auto link = goodLink();
    const std::string url = link.url("https://guest.example.com");
    const std::string prefix = "https://guest.example.com/guest#";
    // An assertion, because the fragment cut out next makes sense only if the prefix matches. The
    // link data sits after the #, a part that browsers do not send in the request.
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    const std::string fragment = url.substr(prefix.size());
    // Standard base64 would use + and / and pad with =, so their absence shows the URL alphabet
    // without padding.
    EXPECT_EQ(fragment.find_first_of("+/="), std::string::npos);
    const auto decoded = base64UrlDecode(fragment);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(GuestInviteLink::fromJson(parseJson(toString(*decoded))), link);

    auto version2 = link;
    version2.version = 2;
    EXPECT_TRUE(linkRefused(version2, "https://guest.example.com"));
    auto upperRoom = link;
    upperRoom.room = token('A');
    EXPECT_TRUE(linkRefused(upperRoom, "https://guest.example.com"));
    // Filling with 4 keeps the first byte the same as in the good key, so only the length, 64
    // instead of 65, is wrong.
    auto shortKey = link;
    shortKey.publicKey = base64Encode(Bytes(64, 4));
    EXPECT_TRUE(linkRefused(shortKey, "https://guest.example.com"));
    // The origin must be bare: even with a good link, an added path is refused.
    EXPECT_TRUE(linkRefused(link, "https://guest.example.com/path"));
    EXPECT_EQ(testing::keysOf(link.toJson()), "version,room,grantID,secret,publicKey,expiresAt");
}

TEST(GuestServiceResetGateTest, Accept) {
    const auto reset = [](std::string nonce) {
        GuestRelayFrame f = frameOf("serviceReset");
        f.code = "5";
        f.nonce = std::move(nonce);
        return f;
    };
    GuestServiceResetGate gate;
    // Each call here breaks one condition: no expected code, a different code, a grant id present,
    // a nonce of 63 characters, and another operation.
    EXPECT_FALSE(gate.accept(reset(token('a')), std::nullopt));
    EXPECT_FALSE(gate.accept(reset(token('a')), "6"));
    auto withGrant = reset(token('a'));
    withGrant.grantID = token('b');
    EXPECT_FALSE(gate.accept(withGrant, "5"));
    EXPECT_FALSE(gate.accept(reset(std::string(63, 'a')), "5"));
    auto notReset = reset(token('a'));
    notReset.operation = "ended";
    EXPECT_FALSE(gate.accept(notReset, "5"));
    // Refused frames must not record their nonce. Otherwise the valid reset below, which uses the
    // same one, would be turned away as a repeat.
    EXPECT_TRUE(gate.seen.empty());

    EXPECT_TRUE(gate.accept(reset(token('a')), "5"));
    EXPECT_FALSE(gate.accept(reset(token('a')), "5"));

    GuestServiceResetGate full;
    const auto nonce = [](int i) {
        // Holds 64 zero-padded hex digits and the terminating null, so each number gives a
        // distinct nonce of the required length.
        char buffer[65];
        std::snprintf(buffer, sizeof buffer, "%064x", i);
        return std::string(buffer);
    };
    // The gate remembers 32 nonces, so accepting the 33rd drops the oldest. Nonce 0 is then
    // accepted again, while 32 is still known and refused.
    for (int i = 0; i < 33; ++i) EXPECT_TRUE(full.accept(reset(nonce(i)), "5")) << i;
    EXPECT_EQ(full.seen.size(), 32u);
    EXPECT_TRUE(full.accept(reset(nonce(0)), "5"));
    EXPECT_FALSE(full.accept(reset(nonce(32)), "5"));
}

}  // namespace
}  // namespace morlane
