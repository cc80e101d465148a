/*
 * Pins down which combinations of encoder evidence fields validate() accepts, and the exact JSON
 * text a record is written to and read from. Each row of the validation table starts from a
 * default record or from owned(), edits a field or two on a copy and states the expected verdict.
 * The JSON test goes through toJson and fromJson in both directions, then tries nulls, an unknown
 * key and malformed records.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/TextClarityContext.hpp"
#include "RemoteShared/Video/VideoEncoderEvidence.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using Path = VideoEncoderEvidence::Path;

VideoEncoderEvidence owned() {
    VideoEncoderEvidence e;
    e.path = Path::ownedVideoToolbox;
    e.hardwareRequired = true;
    return e;
}

// Turns the exception into a bool so that the table can hold plain verdicts. A RemoteError of
// another kind still fails the test, and an exception of another type is not caught here.
bool valid(const VideoEncoderEvidence& e) {
    try {
        e.validate();
        return true;
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.kind(), RemoteError::Kind::invalidMessage);
        return false;
    }
}

TEST(VideoEncoderEvidence, Validation) {
    struct Case {
        const char* name;
        VideoEncoderEvidence evidence;
        bool valid;
    };
    auto with = [](VideoEncoderEvidence e, auto edit) {
        edit(e);
        return e;
    };
    const std::string accent = "e\xCC\x81";  // one user-perceived character in three bytes
    // 160 of these take 480 bytes and 320 code points. Accepting them but refusing one more letter
    // shows that the limit on options counts user-perceived characters, not bytes.
    std::string long160;
    for (int i = 0; i < 160; ++i) long160 += accent;
    const Case cases[] = {
        {"qp 0", with(owned(), [](auto& e) { e.maximumQPBound = 0; }), false},
        {"qp 52", with(owned(), [](auto& e) { e.maximumQPBound = 52; }), false},
        {"qp 1", with(owned(), [](auto& e) { e.maximumQPBound = 1; }), true},
        {"qp 51", with(owned(), [](auto& e) { e.maximumQPBound = 51; }), true},
        {"compat reports hardware", with({}, [](auto& e) { e.hardwareReported = true; }), true},
        {"compat with options", with({}, [](auto& e) { e.options = "x"; }), false},
        {"compat low latency", with({}, [](auto& e) { e.lowLatencyRequested = true; }), false},
        {"compat hardware required", with({}, [](auto& e) { e.hardwareRequired = true; }), false},
        {"compat text clarity", with({}, [](auto& e) { e.textClarityActive = false; }), false},
        {"compat qp", with({}, [](auto& e) { e.maximumQPBound = 20; }), false},
        {"owned, hardware unknown", owned(), true},
        {"owned, software reported", with(owned(), [](auto& e) { e.hardwareReported = false; }), false},
        {"software session, honest", with(owned(), [](auto& e) {
             // owned() requires hardware, so both fields have to change: the row above reports
             // software alone and is refused.
             e.hardwareRequired = false;
             e.hardwareReported = false;
         }), true},
        {"160 characters", with(owned(), [&](auto& e) { e.options = long160; }), true},
        {"161 characters", with(owned(), [&](auto& e) { e.options = long160 + "a"; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid(c.evidence), c.valid) << c.name;
}

TEST(VideoEncoderEvidence, JsonForm) {
    const Json minimal = parseJson(R"({"path":"compatibility","lowLatencyRequested":false,"hardwareRequired":false})");
    const auto decoded = VideoEncoderEvidence::fromJson(minimal);
    EXPECT_EQ(decoded, VideoEncoderEvidence::compatibilityEvidence());
    // Unset optional fields leave no key at all, and comparing text also fixes the order of the
    // keys.
    EXPECT_EQ(writeJson(decoded.toJson()), R"({"path":"compatibility","lowLatencyRequested":false,"hardwareRequired":false})");

    VideoEncoderEvidence full = owned();
    full.maximumQPBound = 26;
    full.lowLatencyRequested = true;
    full.hardwareReported = true;
    full.textClarityActive = false;
    full.options = "speed priority \xC2\xB7 requested keys only";
    EXPECT_EQ(writeJson(full.toJson()),
              R"({"path":"ownedVideoToolbox","maximumQPBound":26,"lowLatencyRequested":true,"hardwareRequired":true,)"
              R"("hardwareReported":true,"textClarityActive":false,"options":"speed priority · requested keys only"})");
    EXPECT_EQ(VideoEncoderEvidence::fromJson(full.toJson()), full);

    // An explicit null reads like an absent value, and the unknown key is ignored, not refused.
    const Json nulls = parseJson(
        R"({"path":"ownedVideoToolbox","lowLatencyRequested":true,"hardwareRequired":true,"hardwareReported":null,"options":null,"extra":1})");
    EXPECT_EQ(VideoEncoderEvidence::fromJson(nulls).hardwareReported, std::nullopt);
    // In order: an unknown path, no path, no lowLatencyRequested, and a number where a Boolean is
    // needed. These already fail while decoding, before validate() has a record to judge.
    for (const char* bad : {R"({"path":"hardware","lowLatencyRequested":false,"hardwareRequired":false})",
                            R"({"lowLatencyRequested":false,"hardwareRequired":false})",
                            R"({"path":"compatibility","hardwareRequired":false})",
                            R"({"path":"compatibility","lowLatencyRequested":0,"hardwareRequired":false})"}) {
        EXPECT_THROW(VideoEncoderEvidence::fromJson(parseJson(bad)), JsonDecodeError) << bad;
    }
}

}  // namespace
