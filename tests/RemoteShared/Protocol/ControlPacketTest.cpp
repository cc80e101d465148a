/*
 * Checks the control packet envelope on its way from sender to receiver. ControlTransmitter
 * numbers the packets of a session, encoding turns them into text, and ControlIntake decodes that
 * text and tests it against its own session and the last accepted sequence. Where a test needs an
 * envelope that the transmitter would not produce, packetText writes it by hand. Three outcomes
 * are kept apart throughout: text that cannot be decoded throws JsonDecodeError, a packet that
 * breaks a rule throws RemoteError, and a dropped packet gives an empty optional.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/ControlIntake.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "RemoteShared/Protocol/ControlTransmitter.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

const std::string kSession(64, 'a');

// Writes a packet as text with any version, session or sequence, including wrong ones. extra is a
// complete member such as "inputTiming":null, without a leading comma. Tokens like $ID are
// expanded in the action but not in extra, so a caller who uses them there must expand the result.
std::string packetText(std::uint64_t sequence, const std::string& action = R"({"action":"click"})",
                       const std::string& extra = "", const std::string& session = kSession, int version = 1) {
    Json actionJson = parseJson(test::expand(action));
    for (auto [k, v] : {std::pair<const char*, Json>{"x", 0}, {"y", 0}, {"text", ""}, {"key", ""},
                        {"modifiers", Json::array()}, {"epoch", 1}}) {
        // Fills gaps only, so a value given by the test wins over the default.
        if (!actionJson.contains(k)) actionJson[k] = v;
    }
    // Joined as text so that extra goes in unchanged, even when its value is one that a
    // ControlPacket could not hold.
    std::string text = R"({"version":)" + std::to_string(version) + R"(,"session":")" + session +
                       R"(","sequence":)" + std::to_string(sequence) + R"(,"action":)" + writeJson(actionJson);
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

// Each call uses a new transmitter, so the packet has sequence 1.
ControlPacket samplePacket() {
    ControlTransmitter transmitter(kSession);
    return transmitter.next(test::actionFrom(R"({"action":"moveTo","x":100,"y":200})"));
}

// Comparing a vector pins the order of the keys as well as the absence of input and inputTiming.
TEST(ControlPacket, FourKeysWithoutInput) {
    const Json json = samplePacket().toJson();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "session", "sequence", "action"}));
}

// Unusable timing must not cost the user the action: a wrong type, a missing member, an array and
// null each decode to a packet equal to one sent without timing.
TEST(ControlPacket, InputTimingIsTolerant) {
    const ControlPacket plain = ControlPacket::decode(packetText(5));
    for (const char* timing : {R"("inputTiming":"soon")", R"("inputTiming":{"sendHostMs":1})", R"("inputTiming":[1,2])",
                               R"("inputTiming":null)"}) {
        SCOPED_TRACE(timing);
        const ControlPacket packet = ControlPacket::decode(packetText(5, R"({"action":"click"})", timing));
        EXPECT_FALSE(packet.inputTiming.has_value());
        EXPECT_EQ(packet, plain);
    }
    const ControlPacket timed =
        ControlPacket::decode(packetText(5, R"({"action":"click"})", R"("inputTiming":{"sendHostMs":1.5,"uncertaintyMs":0.25})"));
    ASSERT_TRUE(timed.inputTiming.has_value());
    EXPECT_EQ(*timed.inputTiming, (InputSendTiming{1.5, 0.25}));
    EXPECT_EQ(ControlPacket::decode(timed.encode()), timed);
}

// Each case must fail while decoding, before any rule is applied. Unlike inputTiming, a malformed
// input member is an error here.
TEST(ControlPacket, EnvelopeDecodingFailures) {
    // Spells out all the fields because decoding does not supply defaults: the bare click among
    // the cases is refused.
    const std::string action = test::expand(R"({"action":"click","x":0,"y":0,"text":"","key":"","modifiers":[],"epoch":1})");
    const std::string cases[] = {
        R"({"session":"s","sequence":1,"action":)" + action + "}",
        R"({"version":1,"sequence":1,"action":)" + action + "}",
        R"({"version":1,"session":"s","action":)" + action + "}",
        R"({"version":1,"session":"s","sequence":1})",
        R"({"version":"1","session":"s","sequence":1,"action":)" + action + "}",
        R"({"version":1,"session":"s","sequence":-1,"action":)" + action + "}",
        R"({"version":1,"session":"s","sequence":1,"action":)" + action + R"(,"input":"not an object"})",
        R"({"version":1,"session":"s","sequence":1,"action":)" + action + R"(,"input":{"version":1}})",
        R"({"version":1,"session":"s","sequence":1,"action":{"action":"click"}})",
        "[]",
        "not json",
    };
    for (const auto& text : cases) {
        EXPECT_THROW(ControlPacket::decode(text), JsonDecodeError) << text;
    }
}

// The value is the largest unsigned 64-bit number. Passing through a double anywhere would round
// it to 18446744073709551616 and break the comparison.
TEST(ControlPacket, SequenceKeepsSixtyFourBits) {
    const ControlPacket packet = ControlPacket::decode(packetText(18446744073709551615ull));
    EXPECT_EQ(packet.sequence, 18446744073709551615ull);
    EXPECT_EQ(ControlPacket::decode(packet.encode()), packet);
}

TEST(ControlPacket, OversizeDropsTimingOnly) {
    // Pad the text so that the encoded packet with its timing is exactly 16,385 bytes.
    auto sized = [](bool timing) {
        ControlPacket packet = samplePacket();
        if (timing) packet.inputTiming = InputSendTiming{12.5, 0.5};
        packet.action.text = "";
        // Measured with an empty text and with the timing already set, so base covers everything
        // except the padding.
        const std::size_t base = packet.encode().size();
        // The letter t needs no escaping, so each one adds exactly one byte. With a base of 300,
        // the text gets 16385 - 300 = 16085 letters.
        packet.action.text = std::string(ControlPacket::maxBytes + 1 - base, 't');
        return packet;
    };
    const ControlPacket timed = sized(true);
    ASSERT_EQ(timed.encode().size(), ControlPacket::maxBytes + 1);
    // One byte over the limit, so the timing is left out and the rest then fits; the action
    // arrives unchanged.
    const std::string sent = encodeControlPacketForSending(timed);
    EXPECT_LE(sent.size(), ControlPacket::maxBytes);
    const ControlPacket received = ControlPacket::decode(sent);
    EXPECT_FALSE(received.inputTiming.has_value());
    EXPECT_EQ(received.action, timed.action);

    const ControlPacket untimed = sized(false);
    ASSERT_EQ(untimed.encode().size(), ControlPacket::maxBytes + 1);
    // There is no timing to drop, so the packet comes back as it is, still one byte over. The
    // sending side neither shortens the action nor throws.
    EXPECT_EQ(encodeControlPacketForSending(untimed), untimed.encode());

    // A packet that fits keeps its timing.
    ControlPacket small = samplePacket();
    small.inputTiming = InputSendTiming{1, 2};
    EXPECT_EQ(encodeControlPacketForSending(small), small.encode());
}

TEST(ControlPacket, SessionEndWithInputIsInvalid) {
    ControlPacket packet;
    packet.session = kSession;
    packet.sequence = 1;
    packet.action = test::actionFrom(R"({"action":"sessionEnd","epoch":3})");
    // Shows that the packet is valid as it stands, so the failure below can come only from the
    // added input.
    EXPECT_NO_THROW(packet.validate());
    packet.input = InputCausalEnvelope{};
    try {
        packet.validate();
        FAIL() << "accepted";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.kind(), RemoteError::Kind::invalidMessage);
    }
}

// Move and moveTo count as causal input, while pointer, despite its name, does not.
TEST(ControlPacket, CausalInputActions) {
    for (auto word : {"click", "double", "right", "middle", "auxClick", "dragDown", "dragUp", "holdRenew", "scroll",
                      "text", "key", "release", "move", "moveTo"}) {
        EXPECT_TRUE(ControlPacket::isCausalInputAction(word)) << word;
    }
    for (auto word : {"heartbeat", "sessionEnd", "capture", "pointer"}) EXPECT_FALSE(ControlPacket::isCausalInputAction(word));
}

// Gives the kind of the RemoteError that the intake throws. If the packet is accepted, the failure
// is recorded and random is returned, a kind that none of the cases expects.
RemoteError::Kind failureOf(ControlIntake& intake, const std::string& text) {
    try {
        intake.receiveControl(text);
    } catch (const RemoteError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "accepted: " << text;
    return RemoteError::Kind::random;
}

TEST(ControlIntake, ControlChannelEnvelopeRules) {
    ControlIntake intake(kSession);
    auto accepted = intake.receiveControl(packetText(1));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(intake.lastAcceptedSequence(), 1u);
    // Sequences may skip numbers: 5 directly after 1 is accepted, and 5 is then the value to beat.
    ASSERT_TRUE(intake.receiveControl(packetText(5)).has_value());

    struct Case {
        const char* name;
        std::string text;
        RemoteError::Kind kind;
    };
    // Apart from the two sequence cases, each packet uses 6, which would be acceptable by itself,
    // so the named fault is what causes the refusal.
    const Case cases[] = {
        {"version 2", packetText(6, R"({"action":"click"})", "", kSession, 2), RemoteError::Kind::stale},
        {"foreign session", packetText(6, R"({"action":"click"})", "", std::string(64, 'b')), RemoteError::Kind::stale},
        {"sequence repeated", packetText(5), RemoteError::Kind::stale},
        {"sequence older", packetText(4), RemoteError::Kind::stale},
        {"invalid action", packetText(6, R"({"action":"hover"})"), RemoteError::Kind::invalidMessage},
        {"sessionEnd with input", packetText(6, R"({"action":"sessionEnd","epoch":3})",
                                             R"("input":{"version":1,"kind":"barrier","nonce":"$ID","anchor":"$ID","epoch":1,"applied":0,"segments":[]})"),
         RemoteError::Kind::invalidMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second expansion is for the $ID tokens in extra, which packetText leaves as they
        // are.
        EXPECT_EQ(failureOf(intake, test::expand(c.text)), c.kind);
        EXPECT_EQ(intake.lastAcceptedSequence(), 5u);  // a failure changes nothing
    }
    EXPECT_THROW(intake.receiveControl("{"), JsonDecodeError);

    // A message over 16384 bytes is ignored without decoding, even when it is not JSON.
    EXPECT_FALSE(intake.receiveControl(std::string(ControlPacket::maxBytes + 1, '{')).has_value());
    // Sequence 6 is still free, because neither the refused packets nor the ignored one used it
    // up.
    EXPECT_TRUE(intake.receiveControl(packetText(6)).has_value());
}

// Both sides must be reset with the same session. An intake that kept the old session would refuse
// the packet as foreign, and one that kept sequence 3 would refuse the new 1 as stale.
TEST(ControlIntake, ResetStartsBothSidesAgain) {
    ControlTransmitter transmitter(kSession);
    ControlIntake intake(kSession);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(intake.receiveControl(transmitter.next(test::actionFrom(R"({"action":"release"})")).encode()));
    }
    EXPECT_EQ(intake.lastAcceptedSequence(), 3u);

    const std::string next(64, 'c');
    transmitter.reset(next);
    intake.reset(next);
    const ControlPacket first = transmitter.next(test::actionFrom(R"({"action":"release"})"));
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_FALSE(first.inputTiming.has_value());
    ASSERT_TRUE(intake.receiveControl(first.encode()).has_value());
    EXPECT_EQ(intake.lastAcceptedSequence(), 1u);
}

TEST(ControlIntake, PointerChannelDropsForeignPackets) {
    ControlIntake intake(kSession);
    ASSERT_TRUE(intake.receiveControl(packetText(9)).has_value());
    // No sequence test on the pointer channel.
    EXPECT_TRUE(intake.receivePointer(packetText(2, R"({"action":"move","x":1})")).has_value());
    // A foreign session or version gives an empty result here, where the control channel throws
    // stale.
    EXPECT_FALSE(intake.receivePointer(packetText(10, R"({"action":"move"})", "", std::string(64, 'b'))).has_value());
    EXPECT_FALSE(intake.receivePointer(packetText(10, R"({"action":"move"})", "", kSession, 2)).has_value());
    // Pointer packets leave the control channel's counter alone; otherwise, a pointer packet with
    // a high number would make later control packets stale.
    EXPECT_EQ(intake.lastAcceptedSequence(), 9u);
    // Dropping applies to foreign packets alone: an unknown action or broken JSON in the right
    // session still throws.
    EXPECT_THROW(intake.receivePointer(packetText(10, R"({"action":"hover"})")), RemoteError);
    EXPECT_THROW(intake.receivePointer("nope"), JsonDecodeError);
}

}  // namespace
}  // namespace morlane
