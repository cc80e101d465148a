/*
 * Exercises the JSON form, validation and equality of the small records exchanged around a
 * session. The tests keep two kinds of failure apart: fromJson throws JsonDecodeError for a wrong
 * shape or type, while validate throws invalidMessage for a value that decodes but breaks a limit.
 * Most checks run from tables whose rows change one thing in a good record and state the expected
 * outcome. The acknowledgement body is the exception to throwing, since an unusable one falls back
 * to picture mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <vector>

#include "Foundation/Clock.hpp"
#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/AgentAlertFrame.hpp"
#include "RemoteShared/Records/LegibilitySummary.hpp"
#include "RemoteShared/Records/MacVitals.hpp"
#include "RemoteShared/Records/SessionMode.hpp"
#include "RemoteShared/Records/WakeReply.hpp"
#include "RemoteShared/Records/WakeRequest.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Case;
using testing::throwsInvalidMessage;

TEST(MacVitalsTest, ValidateAndClamp) {
    struct Row {
        std::string name;
        std::function<void(MacVitals&)> change;
        bool valid;
        // Runs on the clamped copy for invalid rows too, to show which value replaced the bad one.
        std::function<void(const MacVitals&)> clampedCheck;
    };
    const auto none = [](const MacVitals&) {};
    // Numbers out of range move to the nearest limit, so 101 percent becomes 100 and warning 0
    // becomes 1. Words have no nearest value, so a malformed one is dropped. Their form is checked
    // and not their meaning: solar2 passes, while 13 letters, a hyphen, a space or a non-ASCII
    // letter fail.
    const std::vector<Row> rows{
        {"empty", [](auto&) {}, true, none},
        {"percent -1", [](auto& v) { v.batteryPercent = -1; }, false,
         [](const auto& c) { EXPECT_EQ(c.batteryPercent, 0); }},
        {"percent 101", [](auto& v) { v.batteryPercent = 101; }, false,
         [](const auto& c) { EXPECT_EQ(c.batteryPercent, 100); }},
        {"percent 0", [](auto& v) { v.batteryPercent = 0; }, true, none},
        {"percent 100", [](auto& v) { v.batteryPercent = 100; }, true, none},
        {"warning 0", [](auto& v) { v.batteryWarning = 0; }, false,
         [](const auto& c) { EXPECT_EQ(c.batteryWarning, 1); }},
        {"warning 4", [](auto& v) { v.batteryWarning = 4; }, false,
         [](const auto& c) { EXPECT_EQ(c.batteryWarning, 3); }},
        {"thermal -1", [](auto& v) { v.thermal = -1; }, false,
         [](const auto& c) { EXPECT_EQ(c.thermal, 0); }},
        {"thermal 4", [](auto& v) { v.thermal = 4; }, false,
         [](const auto& c) { EXPECT_EQ(c.thermal, 3); }},
        {"empty power", [](auto& v) { v.power = ""; v.charging = true; }, false,
         [](const auto& c) {
             EXPECT_FALSE(c.power);
             // Dropping power must leave its neighbour charging as it was.
             EXPECT_EQ(c.charging, true);
         }},
        {"power battery", [](auto& v) { v.power = "battery"; }, true, none},
        {"power 12 letters", [](auto& v) { v.power = "abcdefghijkl"; }, true, none},
        {"power 13 letters", [](auto& v) { v.power = "abcdefghijklm"; }, false,
         [](const auto& c) { EXPECT_FALSE(c.power); }},
        {"load with hyphen", [](auto& v) { v.load = "not-ok"; v.thermal = 2; }, false,
         [](const auto& c) {
             EXPECT_FALSE(c.load);
             // One bad word does not cost the record its other readings.
             EXPECT_EQ(c.thermal, 2);
         }},
        {"cause with space", [](auto& v) { v.loadCause = "cpu load"; }, false, none},
        {"cause non-ASCII", [](auto& v) { v.loadCause = "m\xC3\xA9moire"; }, false, none},
        {"unknown word", [](auto& v) { v.power = "solar2"; }, true, none},
    };
    for (const auto& row : rows) {
        MacVitals v;
        row.change(v);
        EXPECT_EQ(!throwsInvalidMessage([&] { v.validate(); }), row.valid) << row.name;
        const MacVitals c = v.clamped();
        // Whatever the row put in, the clamped copy has to pass validate.
        EXPECT_FALSE(throwsInvalidMessage([&] { c.validate(); })) << row.name;
        row.clampedCheck(c);
        // Clamping must not touch a record that was already valid.
        if (row.valid) {
            EXPECT_EQ(c, v) << row.name;
        }
    }
}

TEST(MacVitalsTest, JsonForm) {
    // Unset fields are left out and not written as null.
    EXPECT_EQ(writeJson(MacVitals{}.toJson()), "{}");
    // Thermal 0 and lowPowerMode false are set values, so their keys must appear although they
    // look like defaults.
    MacVitals full{"ac", 80, true, 1, 0, false, "busy", "memory"};
    EXPECT_EQ(testing::keysOf(full.toJson()),
              "power,batteryPercent,charging,batteryWarning,thermal,lowPowerMode,load,loadCause");
    testing::expectRoundTrip(full);
    // A number inside a string is not converted.
    EXPECT_THROW(MacVitals::fromJson(parseJson(R"({"batteryPercent":"80"})")), JsonDecodeError);
    // Unknown keys are skipped, so a record from a peer with additional fields still decodes.
    EXPECT_EQ(MacVitals::fromJson(parseJson(R"({"mystery":1})")), MacVitals{});
}

TEST(WakeRecordsTest, RequestIDAndForm) {
    const auto target = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const std::string id = "0123456789abcdef0123456789abcdef";
    // A request ID is exactly 32 lowercase hex digits. The rows try 31 and 33 digits, uppercase,
    // and a final g just past the hex range.
    const std::vector<std::pair<std::string, bool>> ids{
        {id, true},
        {id.substr(1), false},
        {id + "0", false},
        {"0123456789ABCDEF0123456789ABCDEF", false},
        {"0123456789abcdef0123456789abcdeg", false},
    };
    for (const auto& row : ids) {
        const std::string& text = row.first;
        const bool valid = row.second;
        EXPECT_EQ(!throwsInvalidMessage([&] { WakeRequest{target, text}.validate(); }), valid) << text;
        // The reply must apply the same ID rule as the request, so both run over one table.
        EXPECT_EQ(!throwsInvalidMessage([&] { WakeReply{target, text, WakeReply::Status::sent}.validate(); }),
                  valid)
            << text;
    }
    const WakeRequest request{target, id};
    EXPECT_EQ(writeJson(request.toJson()),
              R"({"targetID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestID":")" + id + R"("})");
    testing::expectRoundTrip(request);
    const WakeReply reply{target, id, WakeReply::Status::sent};
    EXPECT_EQ(testing::keysOf(reply.toJson()), "targetID,requestID,status");
    testing::expectRoundTrip(reply);
    // Status is a closed set checked while decoding, so an unknown word never reaches validate.
    Json otherStatus = reply.toJson();
    otherStatus["status"] = "woken";
    EXPECT_THROW(WakeReply::fromJson(otherStatus), JsonDecodeError);
    // The UUID is compared by value, so lowercase text decodes to an equal request. The request ID
    // above has no such tolerance.
    Json lowercaseTarget = request.toJson();
    lowercaseTarget["targetID"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    EXPECT_EQ(WakeRequest::fromJson(lowercaseTarget), request);
    Json notUuid = request.toJson();
    // A cut-off UUID cannot be held as a Uuid at all, hence a decode error and not invalidMessage.
    notUuid["targetID"] = "E621E1F8";
    EXPECT_THROW(WakeRequest::fromJson(notUuid), JsonDecodeError);
}

TEST(SessionModeTest, AcknowledgementBody) {
    const auto body = [](std::string text) { return std::optional<Bytes>(toBytes(text)); };
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(R"({"mode":"couch"})")), SessionMode::couch);
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(R"({"mode":"couch","name":"Phone"})")),
              SessionMode::couch);
    // Mode names are case-sensitive, and a near miss gives picture instead of an error.
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(R"({"mode":"Couch"})")), SessionMode::picture);
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(R"({"name":"Phone"})")), SessionMode::picture);
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body("couch")), SessionMode::picture);
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(std::nullopt), SessionMode::picture);
    // The body is decoded as a whole, so a name of the wrong type discards a mode that was fine by
    // itself.
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(R"({"mode":"couch","name":5})")),
              SessionMode::picture);
    // Trailing spaces are legal JSON, so padding changes the length and nothing else. The text has
    // 16 bytes and gets 240 spaces to reach 256, the longest body accepted; one more space gives
    // picture.
    std::string padded = R"({"mode":"couch"})";
    padded += std::string(256 - padded.size(), ' ');
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(padded)), SessionMode::couch);
    EXPECT_EQ(SessionModeRequest::modeFromAcceptedAckBody(body(padded + " ")), SessionMode::picture);

    testing::expectRoundTrip(SessionModeRequest{"couch", "Phone"});
    // An absent name leaves no key behind.
    EXPECT_EQ(writeJson(SessionModeRequest{"picture", std::nullopt}.toJson()), R"({"mode":"picture"})");
    EXPECT_EQ(fromRaw<SessionModeRefusal>("screenRecording"), SessionModeRefusal::screenRecording);
    EXPECT_FALSE(fromRaw<SessionModeRefusal>("refused").has_value());
}

TEST(SessionModeTest, ActionFields) {
    struct Row {
        std::string name;
        std::string action;
        std::optional<std::string> mode;
        std::optional<std::string> reason;
        std::function<void(SessionModeFields&)> change;
        // True means a valid mode request, false a valid action of another type, and empty that
        // validation threw.
        std::optional<bool> result;
    };
    const auto none = [](SessionModeFields&) {};
    // A mode request may carry no other payload: x of 0.5, NaN, a key or displays each make it
    // throw, while y of -0.0 passes because it equals zero. A capture may say refused with a
    // reason, which must be letters alone and not empty; 25 letters are too many. A reason without
    // a mode fails, and so does a mode on move.
    const std::vector<Row> rows{
        {"couch request", "mode", "couch", std::nullopt, [](auto& f) { f.y = -0.0; }, true},
        {"x 0.5", "mode", "couch", std::nullopt, [](auto& f) { f.x = 0.5; }, std::nullopt},
        {"x NaN", "mode", "couch", std::nullopt, [](auto& f) { f.x = std::nan(""); }, std::nullopt},
        {"key", "mode", "couch", std::nullopt, [](auto& f) { f.keyEmpty = false; }, std::nullopt},
        {"displays", "mode", "couch", std::nullopt, [](auto& f) { f.otherPayloadAbsent = false; }, std::nullopt},
        {"mode refused", "mode", "refused", std::nullopt, none, std::nullopt},
        {"mode absent", "mode", std::nullopt, std::nullopt, none, std::nullopt},
        {"mode with reason", "mode", "picture", "notLocal", none, std::nullopt},
        {"capture refused", "capture", "refused", "screenRecording", none, false},
        {"capture reason with hyphen", "capture", "refused", "screen-recording", none, std::nullopt},
        {"capture reason with digit", "capture", "refused", "screen2", none, std::nullopt},
        {"capture empty reason", "capture", "refused", "", none, std::nullopt},
        {"capture reason 25 letters", "capture", "refused", std::string(25, 'a'), none, std::nullopt},
        {"capture reason without mode", "capture", std::nullopt, "notLocal", none, std::nullopt},
        {"capture plain", "capture", std::nullopt, std::nullopt, none, false},
        {"move with mode", "move", "couch", std::nullopt, none, std::nullopt},
        {"move plain", "move", std::nullopt, std::nullopt, none, false},
    };
    for (const auto& row : rows) {
        SessionModeFields f;
        f.action = row.action;
        // The fields hold pointers into the row's strings, so the row must outlive f. A null
        // pointer stands for an absent value.
        f.mode = row.mode ? &*row.mode : nullptr;
        f.modeReason = row.reason ? &*row.reason : nullptr;
        row.change(f);
        // Stays empty when validateSessionMode throws, which is what the refused rows expect.
        std::optional<bool> result;
        try {
            result = validateSessionMode(f);
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.kind(), RemoteError::Kind::invalidMessage);
        }
        EXPECT_EQ(result, row.result) << row.name;
    }
}

TEST(LegibilitySummaryTest, FormAndEquality) {
    // The cer entries are given as b then a, but are written in key order, so the text does not
    // depend on how they were added.
    LegibilitySummary a{7, 12.5, "text", std::nullopt, {{"b", 0.5}, {"a", 0.25}}};
    EXPECT_EQ(writeJson(a.toJson()), R"({"seed":7,"ageMs":12.5,"surface":"text","cer":{"a":0.25,"b":0.5}})");
    testing::expectRoundTrip(a);
    // Built up one entry at a time, to show that equality looks at the contents of cer and not at
    // its construction.
    LegibilitySummary b{7, 12.5, "text", std::nullopt, {}};
    b.cer["a"] = 0.25;
    b.cer["b"] = 0.5;
    EXPECT_EQ(a, b);
    b.cer["b"] = 0.75;
    EXPECT_NE(a, b);
    LegibilitySummary withZoom = a;
    // An absent zoom and a set one must compare unequal.
    withZoom.zoom = 2;
    EXPECT_NE(a, withZoom);
    testing::expectRoundTrip(withZoom);
    LegibilitySummary empty{1, 0, "", std::nullopt, {}};
    // An empty cer is still written as an object, unlike the absent zoom. A whole double such as
    // ageMs 0 is written without a fraction.
    EXPECT_EQ(writeJson(empty.toJson()), R"({"seed":1,"ageMs":0,"surface":"","cer":{}})");
    LegibilitySummary notANumber = a;
    notANumber.ageMs = std::nan("");
    // NaN is unequal to itself, so a record holding one does not even equal itself. Round-trip
    // checks by equality cannot be used on it.
    EXPECT_NE(notANumber, notANumber);
    // A fractional seed is refused instead of being rounded.
    EXPECT_THROW(LegibilitySummary::fromJson(parseJson(R"({"seed":1.5,"ageMs":1,"surface":"s","cer":{}})")),
                 JsonDecodeError);
    EXPECT_THROW(LegibilitySummary::fromJson(parseJson(R"({"seed":1,"ageMs":"1","surface":"s","cer":{}})")),
                 JsonDecodeError);
    EXPECT_THROW(LegibilitySummary::fromJson(parseJson(R"({"seed":1,"ageMs":1,"surface":"s","cer":{"a":"x"}})")),
                 JsonDecodeError);
    // A null zoom reads as absent, while an empty surface and an empty cer are ordinary values.
    EXPECT_EQ(LegibilitySummary::fromJson(parseJson(R"({"seed":1,"ageMs":0,"surface":"","zoom":null,"cer":{}})")),
              empty);
}

TEST(AgentAlertTest, Validators) {
    // A word allows underscores but no hyphens and has 1 to 24 characters.
    EXPECT_TRUE(AgentAlertFrame::isWord("needs_user"));
    EXPECT_FALSE(AgentAlertFrame::isWord("needs-user"));
    EXPECT_FALSE(AgentAlertFrame::isWord(std::string(25, 'a')));
    EXPECT_TRUE(AgentAlertFrame::isWord(std::string(24, 'a')));
    EXPECT_FALSE(AgentAlertFrame::isWord(""));
    // A token also allows hyphens, and the caller passes the longest length: these five characters
    // fit 5 but not 4.
    EXPECT_TRUE(AgentAlertFrame::isToken("a-_9Z", 5));
    EXPECT_FALSE(AgentAlertFrame::isToken("a-_9Z", 4));
    EXPECT_FALSE(AgentAlertFrame::isToken("", 5));
    // Two bytes fit well within 5, so the refusal comes from their not being ASCII.
    EXPECT_FALSE(AgentAlertFrame::isToken("\xC3\xA9", 5));
    // A session hash has 8 to 16 lowercase hex digits; 7, 17 and uppercase all fail.
    EXPECT_TRUE(AgentAlert::isSessionHash("00000000"));
    EXPECT_TRUE(AgentAlert::isSessionHash(std::string(16, 'f')));
    EXPECT_FALSE(AgentAlert::isSessionHash("0000000"));
    EXPECT_FALSE(AgentAlert::isSessionHash(std::string(17, '0')));
    EXPECT_FALSE(AgentAlert::isSessionHash("ABCDEF00"));
    EXPECT_FALSE(fromRaw<AgentKind>("Codex").has_value());
    EXPECT_EQ(fromRaw<AgentKind>("claude_code"), AgentKind::claudeCode);
    EXPECT_EQ(displayName(AgentKind::other), "An agent");
}

TEST(AgentAlertTest, MakeIDAndFrame) {
    const std::regex form("h_[0-9a-f]{12}");
    const std::string first = AgentAlert::makeID();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(AgentAlert::makeID(), first);

    AgentAlert alert{"h_0123456789ab", AgentKind::codex, AgentAlertEvent::needsUser, "deadbeef",
                     1000.5};
    auto frame = alert.frame();
    // The alert counts seconds from the reference date, the frame from the Unix epoch in whole
    // seconds. The fraction is rounded to the nearest second with half going up: 1000.5 gives 1001
    // and 1000.4 below gives 1000.
    EXPECT_EQ(frame.raisedAt, static_cast<std::int64_t>(kUnixToReferenceDateSeconds) + 1001);
    EXPECT_EQ(frame.kind, "codex");
    EXPECT_EQ(frame.event, "needs_user");
    alert.raisedAt = 1000.4;
    EXPECT_EQ(alert.frame().raisedAt, static_cast<std::int64_t>(kUnixToReferenceDateSeconds) + 1000);

    // Frame was made before raisedAt changed to 1000.4, so it still holds the 1001 value. The
    // alert's session hash does not appear in the JSON.
    EXPECT_EQ(writeJson(frame.toJson()),
              R"({"version":1,"id":"h_0123456789ab","kind":"codex","event":"needs_user","raisedAt":)" +
                  std::to_string(frame.raisedAt) + "}");
    testing::expectRoundTrip(frame);
    EXPECT_THROW(AgentAlertFrame::fromJson(parseJson(R"({"version":1,"id":"x","kind":"k","event":"e"})")),
                 JsonDecodeError);

    // The limits are inclusive: version 16 passes and 17 fails. Kind follows the word rule, so
    // claude-code with a hyphen is refused.
    const std::vector<Case<AgentAlertFrame>> cases{
        {"valid", [](auto&) {}, true},
        {"raisedAt 4102444800", [](auto& f) { f.raisedAt = 4102444800; }, true},
        {"raisedAt 4102444801", [](auto& f) { f.raisedAt = 4102444801; }, false},
        {"raisedAt -1", [](auto& f) { f.raisedAt = -1; }, false},
        {"version 16", [](auto& f) { f.version = 16; }, true},
        {"version 17", [](auto& f) { f.version = 17; }, false},
        {"id 65", [](auto& f) { f.id = std::string(65, 'a'); }, false},
        {"kind with hyphen", [](auto& f) { f.kind = "claude-code"; }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a new copy of the valid frame, so changes do not add up.
        auto f = frame;
        c.change(f);
        EXPECT_EQ(!throwsInvalidMessage([&] { f.validate(); }), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace morlane
