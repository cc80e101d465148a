/*
 * Exercises the limits and JSON forms of the records used to adapt a stream. Range checks and
 * decoding are treated as separate stages: fromJson throws JsonDecodeError for missing keys, wrong
 * types and unknown words, while validate() refuses well-formed records whose values are out of
 * bounds. The valid() helper turns that second stage into a bool, so tables of bad values can be
 * looped over. Key lists are compared as ordered strings, so reordering the fields in toJson
 * breaks these tests as surely as renaming one. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteShared/Records/BusyState.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/PhoneLoadFeedback.hpp"
#include "RemoteShared/Records/StreamQuality.hpp"
#include "RemoteShared/Records/VideoFeedback.hpp"
#include "tests/RemoteShared/Records/RecordsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::keysOf;
using testing::throwsInvalidMessage;

// The argument may be a braced temporary: it lives until the end of the calling expression, so the
// by-reference capture stays good while validate() runs.
template <class T>
bool valid(const T& record) {
    return !throwsInvalidMessage([&] { record.validate(); });
}

// Works on whole strings so that a multi-byte character can be repeated. The byte length is
// unit.size() times count, and a count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(LadderState, Bounds) {
    EXPECT_TRUE(valid(LadderState{16, 30, 1.0, std::nullopt}));
    EXPECT_TRUE(valid(LadderState{0, 240, 0.01, repeat("r", 24)}));
    // The reason limit counts bytes, not characters. A euro sign takes three bytes in UTF-8, so 8
    // of them fill the 24 bytes exactly, while the 9 used below take 27 and are refused.
    EXPECT_TRUE(valid(LadderState{0, 1, 1, repeat("\u20ac", 8)}));
    // Each row breaks one rule and keeps the other fields in range, so a failure points at a
    // single check. The size fraction must be above 0 and at most 1: -0.0 compares equal to 0 and
    // is refused too. NaN makes every ordered comparison false, so the check has to treat a false
    // comparison as a refusal.
    const LadderState invalid[] = {
        {17, 30, 1, std::nullopt},  {-1, 30, 1, std::nullopt}, {0, 0, 1, std::nullopt},
        {0, 241, 1, std::nullopt},  {0, 30, 0, std::nullopt},  {0, 30, -0.0, std::nullopt},
        {0, 30, 1.0000001, std::nullopt}, {0, 30, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {0, 30, std::numeric_limits<double>::infinity(), std::nullopt}, {0, 30, 1, repeat("r", 25)},
        {0, 30, 1, repeat("\u20ac", 9)},
    };
    for (const auto& l : invalid) EXPECT_FALSE(valid(l)) << writeJson(Json(l.rung)) << " " << l.fps << " " << l.sizeFraction;
}

TEST(LadderState, Json) {
    const LadderState step{2, 30, 0.75, std::string("thermal")};
    testing::expectRoundTrip(step);
    EXPECT_EQ(keysOf(step.toJson()), "rung,fps,sizeFraction,reason");
    // An absent reason drops its key altogether; it is not written as null.
    EXPECT_EQ(keysOf(LadderState{0, 60, 1, std::nullopt}.toJson()), "rung,fps,sizeFraction");
    EXPECT_THROW(LadderState::fromJson(parseJson(R"({"rung":0,"fps":30})")), JsonDecodeError);
    EXPECT_THROW(LadderState::fromJson(parseJson(R"({"rung":0,"fps":"30","sizeFraction":1})")), JsonDecodeError);
}

TEST(LadderState, Rungs) {
    // Reduces each step to fps and size so the lists can be compared whole. Rung numbers and
    // reasons are checked separately at the end.
    auto shape = [](std::int64_t target) {
        std::vector<std::pair<std::int64_t, double>> out;
        for (const auto& r : LadderState::rungs(target)) out.emplace_back(r.fps, r.sizeFraction);
        return out;
    };
    using Steps = std::vector<std::pair<std::int64_t, double>>;
    // A target of 0 is raised to 1, the lowest fps validate() accepts. At 30 or below the frame
    // rate stays put and only the size shrinks.
    EXPECT_EQ(shape(0), (Steps{{1, 1.0}, {1, 0.75}, {1, 0.5}}));
    EXPECT_EQ(shape(30), (Steps{{30, 1.0}, {30, 0.75}, {30, 0.5}}));
    // Just above 30 the list falls to 30 fps at full size before it shrinks anything, so 31 gives
    // four steps where 30 gives three.
    EXPECT_EQ(shape(31), (Steps{{31, 1.0}, {30, 1.0}, {30, 0.75}, {30, 0.5}}));
    EXPECT_EQ(shape(60), (Steps{{60, 1.0}, {30, 1.0}, {30, 0.75}, {30, 0.5}}));
    // Above 60 there is an extra stop at 60 fps, and the first shrink happens there. The drop to
    // 30 comes only at 0.75, so this list has no step of 30 at full size.
    EXPECT_EQ(shape(61), (Steps{{61, 1.0}, {60, 1.0}, {60, 0.75}, {30, 0.75}, {30, 0.5}}));
    // Targets above the fps limit are clamped, otherwise the first step would fail its own
    // validation.
    EXPECT_EQ(shape(500).front().first, 240);
    const auto rungs = LadderState::rungs(120);
    for (std::size_t i = 0; i < rungs.size(); ++i) {
        EXPECT_EQ(rungs[i].rung, static_cast<std::int64_t>(i));
        EXPECT_FALSE(rungs[i].reason.has_value());
        EXPECT_TRUE(valid(rungs[i]));
    }
}

TEST(PhoneLoadFeedback, Bounds) {
    const auto load = [](const char* json) { return PhoneLoadFeedback::fromJson(parseJson(json)); };
    EXPECT_TRUE(valid(load("{}")));
    // Every field is optional: an empty object is valid, and a default record writes no keys.
    EXPECT_EQ(writeJson(PhoneLoadFeedback{}.toJson()), "{}");
    EXPECT_TRUE(valid(load(R"({"supersededPerSecond":1000,"decodeMs":1000,"presentedFPS":240,"thermalState":3,"lowPowerMode":true})")));
    // These values must decode without error and be refused only by validate(). An exception from
    // load would escape the loop and fail the test.
    for (const char* json : {R"({"thermalState":4})", R"({"thermalState":-1})", R"({"supersededPerSecond":1001})",
                             R"({"supersededPerSecond":-1})", R"({"decodeMs":1000.5})", R"({"decodeMs":-1})",
                             R"({"presentedFPS":240.5})"}) {
        EXPECT_FALSE(valid(load(json))) << json;
    }
    testing::expectRoundTrip(load(R"({"decodeMs":4.5,"lowPowerMode":false})"));
}

TEST(StreamQuality, WordsAndTitles) {
    EXPECT_EQ(fromRaw<StreamQuality>("sharp"), StreamQuality::sharp);
    EXPECT_EQ(fromRaw<StreamQuality>("balanced"), StreamQuality::balanced);
    // Raw words match by exact case. They also differ from the titles: sharp is shown as Quality
    // and balanced as Performance.
    EXPECT_FALSE(fromRaw<StreamQuality>("Sharp").has_value());
    EXPECT_EQ(title(StreamQuality::sharp), "Quality");
    EXPECT_EQ(title(StreamQuality::balanced), "Performance");
    EXPECT_EQ(allCases<StreamQuality>().size(), 2u);
}

TEST(BusyState, Bounds) {
    using Level = BusyState::Level;
    EXPECT_TRUE(valid(BusyState{Level::busy, 240, 16384, "thermal"}));
    // Zero is allowed for both fps and longEdge here, unlike LadderState, where 0 fps is refused.
    EXPECT_TRUE(valid(BusyState{Level::ok, 0, 0, repeat("r", 24)}));
    EXPECT_TRUE(valid(BusyState{Level::ok, 0, 0, repeat("\u20ac", 8)}));
    for (const BusyState& s : {BusyState{Level::busy, 241, 1, ""}, BusyState{Level::busy, 1, 16385, ""},
                               BusyState{Level::busy, -1, 1, ""}, BusyState{Level::busy, 1, -1, ""},
                               BusyState{Level::ok, 1, 1, repeat("r", 25)}, BusyState{Level::ok, 1, 1, repeat("\u20ac", 9)}}) {
        EXPECT_FALSE(valid(s)) << writeJson(s.toJson());
    }
    EXPECT_NE((BusyState{Level::ok, 1, 1, "a"}), (BusyState{Level::ok, 1, 1, "b"}));
}

TEST(BusyState, Json) {
    // Shuffled keys and the unknown x are accepted on input, yet writing the record back gives the
    // fixed key order.
    const BusyState state = BusyState::fromJson(parseJson(R"({"reason":"thermal","longEdge":16384,"fps":240,"level":"busy","x":1})"));
    EXPECT_EQ(state, (BusyState{BusyState::Level::busy, 240, 16384, "thermal"}));
    EXPECT_EQ(keysOf(state.toJson()), "level,fps,longEdge,reason");
    testing::expectRoundTrip(state);
    // The reason may be empty but its key must be present, and a fractional fps fails at decoding
    // because the field is an integer.
    for (const char* json : {R"({"level":"BUSY","fps":1,"longEdge":1,"reason":""})",
                             R"({"level":"idle","fps":1,"longEdge":1,"reason":""})",
                             R"({"level":"ok","fps":1,"longEdge":1})", R"({"level":"ok","fps":1.5,"longEdge":1,"reason":""})"}) {
        EXPECT_THROW(BusyState::fromJson(parseJson(json)), JsonDecodeError) << json;
    }
}

TEST(VideoFeedback, Rules) {
    const std::string id(32, 'a');
    using Op = VideoFeedback::Operation;
    EXPECT_TRUE(valid(VideoFeedback{1, Op::refresh, id, id, std::nullopt, 1}));
    EXPECT_TRUE(valid(VideoFeedback{1, Op::ltrAck, id, id, 7, 18446744073709551615ull}));
    // The token goes with the operation: an ltrAck needs one and a refresh must not have one. The
    // other rows cover the version, a zero epoch, and ids that are not exactly 32 lowercase hex
    // digits.
    const VideoFeedback invalid[] = {
        {2, Op::refresh, id, id, std::nullopt, 1},
        {1, Op::refresh, id, id, 7, 1},
        {1, Op::ltrAck, id, id, std::nullopt, 1},
        {1, Op::refresh, id, id, std::nullopt, 0},
        {1, Op::refresh, std::string(32, 'A'), id, std::nullopt, 1},
        {1, Op::refresh, id, std::string(31, 'a'), std::nullopt, 1},
        {1, Op::refresh, id, std::string(32, 'g'), std::nullopt, 1},
    };
    for (const auto& f : invalid) EXPECT_FALSE(valid(f)) << writeJson(f.toJson());
}

TEST(VideoFeedback, Json) {
    const std::string id(32, 'b');
    const VideoFeedback ack{1, VideoFeedback::Operation::ltrAck, id, id, -3, 9};
    EXPECT_EQ(keysOf(ack.toJson()), "version,operation,generation,nonce,token,scopeEpoch");
    testing::expectRoundTrip(ack);
    const VideoFeedback refresh{1, VideoFeedback::Operation::refresh, id, id, std::nullopt, 9};
    EXPECT_EQ(keysOf(refresh.toJson()), "version,operation,generation,nonce,scopeEpoch");
    // The token is not in this list because a refresh legitimately lacks it. Each pass starts from
    // a new copy, so just one key is missing at a time.
    for (const char* key : {"version", "operation", "generation", "nonce", "scopeEpoch"}) {
        Json json = ack.toJson();
        json.erase(key);
        EXPECT_THROW(VideoFeedback::fromJson(json), JsonDecodeError) << key;
    }
    Json unknown = ack.toJson();
    unknown["operation"] = "ack";
    EXPECT_THROW(VideoFeedback::fromJson(unknown), JsonDecodeError);
}

}  // namespace
}  // namespace morlane
