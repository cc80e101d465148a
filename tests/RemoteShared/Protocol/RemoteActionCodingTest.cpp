/*
 * Checks that RemoteAction survives the way to JSON text and back, and that malformed messages are
 * refused while decoding. A sample with every field set drives the round trip and the equality
 * test, and a minimal one with just the required fields shows what may be left out. Whether a
 * well-formed value is allowed for its action is a matter for validation, not for these tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Foundation/Json.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::actionFrom;

// Collects the keys in the object's own iteration order, which lets the tests compare the order of
// fields as well as their presence.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(RemoteActionCoding, EveryFieldRoundTripsExactly) {
    const Json source = test::everyFieldJson();
    const RemoteAction action = RemoteAction::fromJson(source);
    // Guards the sample: a field added to RemoteAction but not to everyFieldJson would otherwise
    // go untested.
    ASSERT_EQ(action.presentKeys().size(), RemoteAction::fieldCount);

    // The coordinator re-encodes what it received and the host model decodes it again.
    const std::string text = writeJson(action.toJson());
    // Goes through text rather than handing over the Json value, so number writing and parsing are
    // covered too.
    const RemoteAction again = RemoteAction::fromJson(parseJson(text));
    EXPECT_EQ(again, action);
    // The two actions would be equal even if the first decode had dropped a field, so the result
    // is also compared with the source.
    EXPECT_EQ(writeJson(again.toJson(), JsonForm::canonical), writeJson(source, JsonForm::canonical));
    // These are the ends of the unsigned 64-bit, unsigned 32-bit and signed 64-bit ranges, where a
    // narrower type or one of the other signedness would change the value.
    EXPECT_EQ(again.epoch, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(again.display, 4294967295u);
    EXPECT_EQ(again.videoFeedback->token, std::numeric_limits<std::int64_t>::min());

    // Keys come out in declaration order.
    const auto keys = keysOf(again.toJson());
    ASSERT_EQ(keys.size(), RemoteAction::fieldKeys().size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], RemoteAction::fieldKeys()[i]);
}

TEST(RemoteActionCoding, EachFieldTakesPartInEquality) {
    const RemoteAction full = RemoteAction::fromJson(test::everyFieldJson());
    // Changes one field per pass. If equality skipped that field, the changed action would still
    // equal the full one, and the failure message names the key.
    for (auto key : RemoteAction::fieldKeys()) {
        Json changed = test::everyFieldJson();
        const std::string name(key);
        // Erasing one of these would make fromJson throw before anything is compared.
        if (name == "action" || name == "x" || name == "y" || name == "text" || name == "key" ||
            name == "modifiers" || name == "epoch") {
            // Required fields: change the value instead of dropping it.
            if (changed[name].is_string()) changed[name] = "other";
            else if (changed[name].is_array()) changed[name] = Json::array();
            else changed[name] = 7;
        } else {
            changed.erase(name);
        }
        EXPECT_NE(RemoteAction::fromJson(changed), full) << name;
    }
}

TEST(RemoteActionCoding, RequiredFieldsAndNulls) {
    // Only "action": "x" is missing.
    EXPECT_THROW(RemoteAction::fromJson(parseJson(R"({"action":"heartbeat"})")), JsonDecodeError);
    // The smallest message the decoder takes. It is decoded with fromJson directly, because
    // actionFrom fills in missing required fields and would hide the errors tested below.
    const Json minimal = parseJson(R"({"action":"heartbeat","x":0,"y":0,"text":"","key":"","modifiers":[],"epoch":0})");
    const RemoteAction action = RemoteAction::fromJson(minimal);
    EXPECT_EQ(action.action, "heartbeat");
    EXPECT_EQ(keysOf(action.toJson()),
              (std::vector<std::string>{"action", "x", "y", "text", "key", "modifiers", "epoch"}));

    for (auto key : {"action", "x", "y", "text", "key", "modifiers", "epoch"}) {
        Json without = minimal;
        without.erase(key);
        EXPECT_THROW(RemoteAction::fromJson(without), JsonDecodeError) << key;
        Json nulled = minimal;
        // Null counts as missing for a required field, whereas the optional fields further down
        // accept it.
        nulled[key] = nullptr;
        EXPECT_THROW(RemoteAction::fromJson(nulled), JsonDecodeError) << key;
    }

    // A null optional reads as absent and is never written back.
    Json withNulls = minimal;
    withNulls["clock"] = nullptr;
    withNulls["pointerProbe"] = nullptr;
    // An unknown key is skipped, and the equality check below shows that it leaves no trace.
    withNulls["unknownKey"] = "ignored";
    const RemoteAction decoded = RemoteAction::fromJson(withNulls);
    EXPECT_FALSE(decoded.clock.has_value());
    EXPECT_FALSE(decoded.pointerProbe.has_value());
    EXPECT_EQ(decoded, action);
    EXPECT_EQ(writeJson(decoded.toJson()).find("null"), std::string::npos);
}

TEST(RemoteActionCoding, MalformedValuesFailTheMessage) {
    struct Case {
        const char* name;
        const char* json;
    };
    // Required fields left out here are filled in by actionFrom, so each row fails for its named
    // reason. The two overflow rows sit one past the limit: 2^64 for epoch and 2^32 for display.
    const Case cases[] = {
        {"x as text", R"({"action":"move","x":"1"})"},
        {"epoch negative", R"({"action":"move","epoch":-1})"},
        {"epoch fraction", R"({"action":"move","epoch":1.5})"},
        {"epoch beyond 64 bits", R"({"action":"move","epoch":18446744073709551616})"},
        {"modifiers not a list", R"({"action":"key","modifiers":"command"})"},
        {"modifier not text", R"({"action":"key","modifiers":[1]})"},
        {"display beyond 32 bits", R"({"action":"display","display":4294967296})"},
        {"clock without phoneMs", R"({"action":"heartbeat","clock":{"hostSentMs":1}})"},
        {"stream quality unknown", R"({"action":"heartbeat","streamQuality":"ultra"})"},
        {"receipt without accepted", R"({"action":"inputApplied","inputAppliedReceipt":{"requestID":"$ID","kind":"click"}})"},
        {"busy level capitalised", R"({"action":"capture","busy":{"level":"Busy","fps":1,"longEdge":1,"reason":""}})"},
        {"summary int as text", R"({"action":"capture","hostStream":{"targetFPS":"60"}})"},
        {"summary int fraction", R"({"action":"capture","hostStream":{"pushSkipped":1.5}})"},
        {"feedback unknown operation", R"({"action":"heartbeat","videoFeedback":{"version":1,"operation":"ack","generation":"$ID","nonce":"$ID","scopeEpoch":1}})"},
        {"pixel size without height", R"({"action":"heartbeat","screenPixels":{"width":1}})"},
        {"ladder without fps", R"({"action":"capture","ladder":{"rung":0,"sizeFraction":1}})"},
        {"flag as number", R"({"action":"heartbeat","macAudioRequested":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(actionFrom(c.json), JsonDecodeError) << c.name;
    }
}

TEST(RemoteActionCoding, SixtyFourBitEpochNeverPassesThroughADouble) {
    // 2^53 + 1 is not representable as a double.
    const RemoteAction action = actionFrom(R"({"action":"move","epoch":9007199254740993})");
    // As a double the value would round to 9007199254740992. The check after this one covers the
    // writer in the same way.
    EXPECT_EQ(action.epoch, 9007199254740993ull);
    EXPECT_NE(writeJson(action.toJson()).find("\"epoch\":9007199254740993"), std::string::npos);
}

TEST(RemoteActionCoding, RegularPhoneHeartbeat) {
    // A clock alone leaves a heartbeat regular; a pointer probe, a text focus probe or video
    // feedback does not.
    EXPECT_TRUE(actionFrom(R"({"action":"heartbeat","clock":{"phoneMs":5}})").isRegularPhoneHeartbeat());
    EXPECT_FALSE(actionFrom(R"({"action":"heartbeat","pointerProbe":"p"})").isRegularPhoneHeartbeat());
    EXPECT_FALSE(actionFrom(R"({"action":"heartbeat","textFocusProbe":"$ID"})").isRegularPhoneHeartbeat());
    EXPECT_FALSE(actionFrom(R"({"action":"heartbeat","videoFeedback":{"version":1,"operation":"refresh","generation":"$ID","nonce":"$ID","scopeEpoch":1}})")
                     .isRegularPhoneHeartbeat());
    EXPECT_FALSE(actionFrom(R"({"action":"capture"})").isRegularPhoneHeartbeat());
}

}  // namespace
}  // namespace morlane
