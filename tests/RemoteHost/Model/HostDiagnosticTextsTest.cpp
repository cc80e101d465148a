/*
 * Pins the exact wording of the host's diagnostic texts: the stream line, the curtain status,
 * capture error codes, away phases and display names. Reports are built from JSON, so the stream
 * test also runs the report parser. Expected strings are compared whole, which means a change of
 * separator, rounding or unit fails here.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Capture/CaptureError.hpp"
#include "RemoteHost/Model/HostDiagnosticTexts.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Outcome = NativeCodecCapability::Outcome;

// Parts without data are left out together with their separator, while the decoder probe part
// stays even when nothing was probed. That is why an empty report still gives one phrase.
TEST(HostDiagnosticTexts, StreamDescriptionJoinsThePartsPresent) {
    // Adds the role to the given fields, so the rows list only what they vary.
    const auto report = [](Json fields) {
        fields["role"] = "host";
        return StreamStatsReport::fromJson(fields);
    };
    // The last two hex digits of the H.264 profile carry the level times ten: 1f is 31, shown as
    // 3.1. The frame rate is rounded, 59.6 to 60, while latency keeps one decimal. The "video/"
    // prefix is dropped from the codec.
    const StreamStatsReport full = report({{"sentWidth", 1920}, {"sentHeight", 1080}, {"codec", "video/H264"},
                                           {"h264ProfileLevel", "64001f"}, {"encoderImplementation", "x264"},
                                           {"powerEfficientEncoder", true}, {"encodedFPS", 59.6}, {"encodeLatencyMs", 4.5}});
    // One zero side is enough to leave the size out, so the height of 720 does not appear either.
    const StreamStatsReport zeroWidth = report({{"sentWidth", 0}, {"sentHeight", 720}});
    // Hex 34 is 52, hence level 5.2. The latency of 12.0 keeps its decimal.
    const StreamStatsReport level52 = report({{"codec", "video/H264"}, {"h264ProfileLevel", "640034"}, {"encodeLatencyMs", 12.0}});
    // The ending zz is not hexadecimal, so the profile text is shown as it came instead of a
    // made-up level. A rate of 29.5 rounds up to 30.
    const StreamStatsReport notHex = report({{"codec", "H264"}, {"h264ProfileLevel", "6400zz"}, {"encodedFPS", 29.5}});
    const StreamStatsReport empty;
    struct Case {
        const StreamStatsReport* report;
        std::optional<Outcome> probe;
        std::string expected;
    };
    const Case cases[] = {
        {&full, Outcome{Outcome::Kind::cached, 0},
         "1920×1080 · H264 level 3.1 · x264 (hardware) · 60 fps · encode latency 4.5 ms · decoder probe: hardware level 5.2 (cached)"},
        {&empty, std::nullopt, "decoder probe: not probed yet"},
        {&zeroWidth, std::nullopt, "decoder probe: not probed yet"},
        {&level52, std::nullopt, "H264 level 5.2 · encode latency 12.0 ms · decoder probe: not probed yet"},
        {&notHex, std::nullopt, "H264 6400zz · 30 fps · decoder probe: not probed yet"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostDiagnosticTexts::streamDescription(*c.report, c.probe), c.expected);
}

// The curtain has a text only when it is up; off and pending give none. The singular wording is
// for exactly one display, so a count of 0 takes the plural form. Error codes leave out the
// exception's message, here "x", and an exception that is not a CaptureError becomes "other".
TEST(HostDiagnosticTexts, CurtainCaptureErrorAndDisplayNames) {
    using State = PrivacyCurtainState;
    EXPECT_EQ(HostDiagnosticTexts::curtainStatus(State::off, 1), std::nullopt);
    EXPECT_EQ(HostDiagnosticTexts::curtainStatus(State::pending, 1), std::nullopt);
    EXPECT_EQ(HostDiagnosticTexts::curtainStatus(State::up, 1), "Covering your display. Your phone still sees the desktop.");
    EXPECT_EQ(HostDiagnosticTexts::curtainStatus(State::up, 2), "Covering 2 displays. Your phone still sees the desktop.");
    EXPECT_EQ(HostDiagnosticTexts::curtainStatus(State::up, 0), "Covering 0 displays. Your phone still sees the desktop.");

    EXPECT_EQ(HostDiagnosticTexts::captureErrorCode(CaptureError(CaptureError::Kind::notCapturing, "x")), "not capturing");
    EXPECT_EQ(HostDiagnosticTexts::captureErrorCode(CaptureError(CaptureError::Kind::streamFailed, "x")), "X11 streamFailed");
    EXPECT_EQ(HostDiagnosticTexts::captureErrorCode(std::runtime_error("x")), "other");

    using Phase = HostAwayMode::Phase;
    EXPECT_EQ(HostDiagnosticTexts::awayPhaseDescription(Phase::armedCovered), "covered");
    EXPECT_EQ(HostDiagnosticTexts::awayPhaseDescription(Phase::locking, "expiry"), "locking (expiry)");
    EXPECT_EQ(HostDiagnosticTexts::awayPhaseDescription(Phase::lockFailed, "phoneRequest"),
              "lock not confirmed (phoneRequest); cover kept");

    HostDisplay named;
    named.id = 7;
    named.name = "DP-1";
    EXPECT_EQ(HostDiagnosticTexts::displayName(7, {named}), "DP-1");
    EXPECT_EQ(HostDiagnosticTexts::displayName(8, {named}), "Display 8") << "a display without a monitor";
}

}  // namespace
}  // namespace morlane
