/*
 * Runs the x264 and x265 compression sessions on synthetic screen frames and checks the streams
 * with independent readers: ffmpeg, ffprobe, the WebRTC parser and the project's own parameter-set
 * checks. A typical test makes a session, sets its properties, encodes frames and joins the
 * samples into one Annex-B file, which the command-line tools decode or trace. Properties the
 * encoder needs at opening are set before configureLowLatency, because that helper ends by
 * preparing the session. Changes made after that test how a running session reacts. The stock
 * streams used for comparison need an ffmpeg with libx264 and libx265.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <iterator>

#include <common_video/h264/h264_bitstream_parser.h>

#include "Platform/Video/SyntheticScreen.hpp"
#include "Platform/Video/X264CompressionSession.hpp"
#include "Platform/Video/X265CompressionSession.hpp"
#include "RemoteShared/Video/H264AnnexB.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/HEVC444SPS.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/SoftwareSessionSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::testing;

// Both sides are even, as 4:2:0 chroma needs, and 30 frames at 30 per second make one second of
// stream.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 30;

// The ASSERT macros leave only this helper, so after a failure the calling test runs on, already
// marked as failed.
void configureLowLatency(CompressionSession& s, const std::string& profile, int kbps, std::int64_t fps = 30) {
    ASSERT_EQ(s.setProperty(CompressionProperty::realTime, true), 0);
    ASSERT_EQ(s.setProperty(CompressionProperty::allowFrameReordering, false), 0);
    ASSERT_EQ(s.setProperty(CompressionProperty::profileLevel, profile), 0);
    ASSERT_EQ(s.setProperty(CompressionProperty::averageBitRate, std::int64_t{kbps} * 1000), 0);
    // One kbps is 125 bytes per second. The limits are pairs of bytes and seconds: 2000 kbps gives
    // 500000 bytes in 1 s and 1250000 in 5 s, that is twice the average over one second and just
    // the average over five.
    const double bytes = kbps * 125.0;
    ASSERT_EQ(s.setProperty(CompressionProperty::dataRateLimits, std::vector<double>{2 * bytes, 1.0, 5 * bytes, 5.0}), 0);
    ASSERT_EQ(s.setProperty(CompressionProperty::expectedFrameRate, fps), 0);
    // A million frames puts the frame count out of reach, so the 10 s duration below is the only
    // periodic key-frame trigger, and a run of one second ends well before it.
    ASSERT_EQ(s.setProperty(CompressionProperty::maxKeyFrameInterval, std::int64_t{1'000'000}), 0);
    ASSERT_EQ(s.setProperty(CompressionProperty::maxKeyFrameIntervalDuration, 10.0), 0);
    ASSERT_EQ(s.prepareToEncodeFrames(), 0);
}

// The Annex-B stream of all samples, as the owned encoder would hand it on.
Bytes annexBStream(const EncodedStream& stream, const OwnedVideoConfiguration& configuration) {
    Bytes out;
    for (const auto& sample : stream.samples) {
        const auto unit = H264AnnexB::annexB(sample, configuration);
        // A sample that does not convert fails the test but is left out, so the remaining ones
        // still form a stream.
        EXPECT_TRUE(unit.has_value());
        if (unit) out.insert(out.end(), unit->begin(), unit->end());
    }
    return out;
}

std::string traceHeaders(const std::string& path, const std::string& format) {
    // The filter prints the header fields while the stream is only copied. Its output goes to
    // stderr at info level, hence the higher verbosity here than in the decode checks and the
    // redirection at the end.
    return runCommand("ffmpeg -hide_banner -nostdin -v info -f " + format + " -i '" + path +
                      "' -c copy -bsf:v trace_headers -f null - 2>&1");
}

std::vector<bool> expectedKeys(std::initializer_list<int> at) {
    // The indexes are not checked and must lie below kFrames. For {0, 12} the result is 30 flags
    // with two of them set.
    std::vector<bool> keys(kFrames, false);
    for (int i : at) keys[static_cast<std::size_t>(i)] = true;
    return keys;
}

// The first parameter set of a stock encode by ffmpeg's own encoder wrappers (no patches).
Bytes stockParameterSet(const std::string& args, const std::string& format, int nalType, bool hevc) {
    const std::string path = scratchPath("stock." + format);
    runCommand("ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 3 " +
               args + " -f " + format + " '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto units = H26xAnnexB::split(bytes);
    // An empty result means that nothing usable was found. Callers must rule it out before they
    // expect a refusal, or an empty set would be refused for the wrong reason.
    if (!units) return {};
    for (const auto& u : *units) {
        // The type is in the low five bits of an H.264 header byte and in bits 1 to 6 of the first
        // HEVC one: 0x67 gives 7, and 0x42 gives 0x21, which is 33. Both are sequence parameter
        // sets.
        const int type = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
        if (type == nalType) return u;
    }
    return {};
}

TEST(SoftwareSession, ConstrainedHighAtLevel52IsPatchedAndDecodesCleanly) {
    // With speed over quality the encoder leaves out CABAC and 8x8 transforms and writes a
    // Constrained Baseline stream, which a Constrained High decoder takes as it is.
    struct Case {
        bool speed;
        const char* ffprobeProfile;
    };
    // In 640c34 the 64 is the High profile, 0c sets constraint flags 4 and 5, and hexadecimal 34
    // is 52, level 5.2.
    const auto configuration = *OwnedEncoderConfiguration::fromParameters({{"packetization-mode", "1"}, {"profile-level-id", "640c34"}});
    for (const Case& c : {Case{false, "High"}, Case{true, "Constrained Baseline"}}) {
        SCOPED_TRACE(c.ffprobeProfile);
        auto session = X264CompressionSession::make(kWidth, kHeight);
        ASSERT_TRUE(session);
        // A 640 by 360 stream at 30 frames per second needs far less than level 5.2, so the 52
        // that ffprobe reads below reflects this property and not the picture size.
        ASSERT_EQ(session->setProperty(CompressionProperty::signalledLevel, std::int64_t{52}), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::prioritizeEncodingSpeedOverQuality, c.speed), 0);
        configureLowLatency(*session, ProfileLevel::h264ConstrainedHighAuto, 2000);
        std::optional<PropertyValue> hardware;
        ASSERT_EQ(session->copyProperty(CompressionProperty::usingHardwareAcceleratedVideoEncoder, hardware), 0);
        // A software session has to answer with false; an answer without a value would fail here.
        EXPECT_EQ(hardware, PropertyValue(false));

        // Frame 12 is asked for as a key frame. Together with the opening frame it is the only one
        // ffprobe may find.
        const auto stream = encodeSynthetic(*session, kWidth, kHeight, 30, kFrames, {12});
        ASSERT_EQ(stream.samples.size(), static_cast<std::size_t>(kFrames));
        ASSERT_TRUE(configuration.acceptsSPS(stream.samples[0].parameterSets.at(0)));

        const std::string path = scratchPath(std::string("constrained-high-") + (c.speed ? "speed" : "quality") + ".h264");
        writeFile(path, annexBStream(stream, configuration));
        const auto fields = probeStream(path, "h264");
        EXPECT_EQ(fields.at("profile"), c.ffprobeProfile);
        EXPECT_EQ(fields.at("level"), "52");
        EXPECT_EQ(fields.at("has_b_frames"), "0");
        EXPECT_EQ(fields.at("color_primaries"), "bt709");
        EXPECT_EQ(probeKeyFrames(path, "h264"), expectedKeys({0, 12}));
        // At error level ffmpeg prints nothing about a stream it decodes without complaint, so
        // empty output is the pass condition.
        EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + path + "' -f null - 2>&1"), "");
        if (!c.speed) {
            const std::string trace = traceHeaders(path, "h264");
            // The text searched for is a whole trace line with its padding, so the spacing has to
            // match ffmpeg's layout exactly. The part after the name is the coded bit and its
            // value.
            EXPECT_NE(trace.find("constraint_set4_flag                                        1 = 1"), std::string::npos)
                << trace.substr(0, 3000);
            EXPECT_NE(trace.find("constraint_set5_flag                                        1 = 1"), std::string::npos);
        }
    }

    // A stock High stream of the same encoder lacks the two flags and is refused.
    const Bytes stock = stockParameterSet("-c:v libx264 -bf 0 -profile:v high -pix_fmt yuv420p", "h264", 7, false);
    ASSERT_FALSE(stock.empty());
    EXPECT_FALSE(configuration.acceptsSPS(stock));
    // The plain High configuration takes the same bytes, which shows that the refusal above is due
    // to the constrained profile and not to a malformed parameter set.
    EXPECT_TRUE(OwnedEncoderConfiguration(OwnedEncoderConfiguration::Profile::high, 52).acceptsSPS(stock));
}

// Both presets: no slice carries a weight table, and the media library's own parser reads the
// QP of every frame (it gives up on a slice with a weight table). ffmpeg's trace reads the flag.
TEST(SoftwareSession, H264StreamsLeaveOutWeightedPredictionSoTheMediaLibraryReadsEveryQP) {
    const auto configuration = *OwnedEncoderConfiguration::fromParameters({{"packetization-mode", "1"}, {"profile-level-id", "640c34"}});
    for (const bool speed : {false, true}) {
        SCOPED_TRACE(speed ? "ultrafast" : "superfast");
        auto session = X264CompressionSession::make(kWidth, kHeight);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->setProperty(CompressionProperty::prioritizeEncodingSpeedOverQuality, speed), 0);
        configureLowLatency(*session, ProfileLevel::h264ConstrainedHighAuto, 2000);
        const auto stream = encodeSynthetic(*session, kWidth, kHeight, 30, kFrames, {});
        ASSERT_EQ(stream.samples.size(), static_cast<std::size_t>(kFrames));

        // One parser reads the whole run in order, because it has to remember the parameter sets
        // of the first unit to understand the slices of later ones.
        webrtc::H264BitstreamParser parser;
        Bytes all;
        for (std::size_t i = 0; i < stream.samples.size(); ++i) {
            const auto unit = H264AnnexB::annexB(stream.samples[i], configuration);
            ASSERT_TRUE(unit.has_value());
            all.insert(all.end(), unit->begin(), unit->end());
            parser.ParseBitstream(rtc::ArrayView<const std::uint8_t>(unit->data(), unit->size()));
            // Read after each unit, since the parser keeps only the QP of the last slice. The
            // range 0 to 51 is that of 8-bit H.264.
            const auto qp = parser.GetLastSliceQp();
            ASSERT_TRUE(qp.has_value()) << "the media library read no QP of frame " << i;
            EXPECT_GE(*qp, 0);
            EXPECT_LE(*qp, 51);
        }
        const std::string path = scratchPath(std::string("no-weights-") + (speed ? "ultrafast" : "superfast") + ".h264");
        writeFile(path, all);
        const std::string trace = traceHeaders(path, "h264");
        std::istringstream lines(trace);
        int flags = 0;
        for (std::string l; std::getline(lines, l);) {
            if (l.find("weighted_pred_flag") == std::string::npos) continue;
            ++flags;
            // A trace line ends with the field's value, so its last three characters are enough to
            // tell that the flag is off.
            EXPECT_EQ(l.substr(l.size() - 3), "= 0") << l;
        }
        // Without this a trace that does not mention the flag would pass, as the loop would have
        // compared nothing.
        EXPECT_GT(flags, 0) << trace.substr(0, 3000);
    }
}

TEST(SoftwareSession, HevcMainAndFullColorStreams) {
    struct Case {
        bool fullColor;
        const char* profileLevel;
        const char* profileId;
        const char* ffprobeProfile;
        const char* pixelFormat;
    };
    // Profile 1 is HEVC Main and 4 is the range extensions, which ffprobe calls Rext and which
    // 4:4:4 chroma needs.
    for (const Case& c : {Case{false, ProfileLevel::hevcMainAuto, "1", "Main", "yuv420p"},
                          Case{true, ProfileLevel::hevcMain444Auto, "4", "Rext", "yuv444p"}}) {
        SCOPED_TRACE(c.ffprobeProfile);
        auto session = X265CompressionSession::make(kWidth, kHeight, c.fullColor);
        ASSERT_TRUE(session);
        configureLowLatency(*session, c.profileLevel, 1500);
        const auto stream = encodeSynthetic(*session, kWidth, kHeight, 30, kFrames, {20});
        ASSERT_EQ(stream.samples.size(), static_cast<std::size_t>(kFrames));
        // An HEVC level id is thirty times the level, so 153 is level 5.1, and tier flag 1 is the
        // high tier.
        const auto configuration = *OwnedHEVCConfiguration::fromParameters(
            {{"profile-id", c.profileId}, {"tier-flag", "1"}, {"level-id", "153"}, {"tx-mode", "SRST"}});
        // HEVC has a video parameter set in front, so the SPS is at index 1 here, where the H.264
        // test takes index 0.
        ASSERT_EQ(stream.samples[0].parameterSets.size(), 3u);
        EXPECT_TRUE(configuration.acceptsSPS(stream.samples[0].parameterSets[1]));

        const std::string path = scratchPath(std::string("hevc-") + c.profileId + ".hevc");
        writeFile(path, annexBStream(stream, configuration));
        const auto fields = probeStream(path, "hevc");
        EXPECT_EQ(fields.at("profile"), c.ffprobeProfile);
        EXPECT_EQ(fields.at("pix_fmt"), c.pixelFormat);
        EXPECT_EQ(probeKeyFrames(path, "hevc"), expectedKeys({0, 20}));
        EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -f hevc -i '" + path + "' -f null - 2>&1"), "");
        if (c.fullColor) {
            EXPECT_TRUE(HEVC444SPS::parse(stream.samples[0].parameterSets[1]).has_value());
            const std::string trace = traceHeaders(path, "hevc");
            // The flag has to appear in the trace at all; only then does the missing zero line
            // show that it is set.
            EXPECT_NE(trace.find("general_non_packed_constraint_flag"), std::string::npos);
            EXPECT_EQ(trace.find("general_non_packed_constraint_flag                          0 = 0"), std::string::npos)
                << trace.substr(0, 3000);
            // The 4:4:4 pixel format alone is not enough: a stock x265 stream has it too, and both
            // the SPS parser and the configuration refuse it.
            const Bytes stock = stockParameterSet("-c:v libx265 -x265-params log-level=error -pix_fmt yuv444p", "hevc", 33, true);
            ASSERT_FALSE(stock.empty());
            EXPECT_FALSE(HEVC444SPS::parse(stock).has_value());
            EXPECT_FALSE(configuration.acceptsSPS(stock));
        }
    }
}

// The largest slice QP of a stream, from ffmpeg's header trace (the picture's initial QP plus
// each slice's delta).
int largestSliceQP(const std::string& path, const std::string& format) {
    const std::string trace = traceHeaders(path, format);
    std::istringstream lines(trace);
    std::string line;
    // The picture parameter set codes the initial QP as an offset from 26: an offset of -3 and a
    // slice delta of 5 give 26 - 3 + 5 = 28.
    int initial = 26;
    // Stays at -1 when the trace shows no slice, which is why the ceiling test also asks for a
    // result of at least 0.
    int largest = -1;
    // The coded bits stand before the equals sign, so only what follows the last one is read as a
    // number.
    const auto valueOf = [](const std::string& l) { return std::stoi(l.substr(l.rfind('=') + 1)); };
    // The trace follows the stream, so a later parameter set changes the initial QP just for the
    // slices after it.
    while (std::getline(lines, line)) {
        if (line.find("init_qp_minus26") != std::string::npos) initial = 26 + valueOf(line);
        if (line.find("slice_qp_delta") != std::string::npos) largest = std::max(largest, initial + valueOf(line));
    }
    return largest;
}

// The frame QP ceiling holds on a starved stream, where the encoder alone goes far above it.
TEST(SoftwareSession, FrameQPCeilingHoldsOnAStarvedStream) {
    struct Case {
        const char* name;
        // A factory rather than a session, because each case opens two: one without the ceiling
        // and one with it.
        std::function<std::unique_ptr<CompressionSession>()> make;
        const char* profile;
        const char* format;
    };
    const std::vector<Case> cases = {
        {"x264", [] { return X264CompressionSession::make(kWidth, kHeight); }, ProfileLevel::h264HighAuto, "h264"},
        {"x265", [] { return X265CompressionSession::make(kWidth, kHeight, false); }, ProfileLevel::hevcMainAuto, "hevc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 0 is the run without a ceiling, slot 1 the run with it.
        int largest[2] = {};
        for (const bool ceiling : {false, true}) {
            auto session = c.make();
            ASSERT_TRUE(session);
            const auto catalog = session->supportedProperties();
            ASSERT_TRUE(catalog && catalog->contains(CompressionProperty::maxAllowedFrameQP));
            if (ceiling) {
                // Set before configureLowLatency, so the ceiling is in place when the encoder is
                // prepared.
                ASSERT_EQ(session->setProperty(CompressionProperty::maxAllowedFrameQP, std::int64_t{26}), 0);
            }
            // 60 kbps at 30 frames per second leaves 60000 / 8 / 30 = 250 bytes for a frame of 640
            // by 360.
            configureLowLatency(*session, c.profile, 60);
            const auto stream = encodeSynthetic(*session, kWidth, kHeight, 30, kFrames, {});
            ASSERT_EQ(stream.samples.size(), static_cast<std::size_t>(kFrames));
            Bytes bytes;
            for (const auto& sample : stream.samples) {
                // This conversion needs no codec configuration, so the same loop serves H.264 and
                // HEVC.
                const auto unit = H264AnnexB::convert(sample.data, sample.lengthBytes, sample.parameterSets);
                ASSERT_TRUE(unit);
                bytes.insert(bytes.end(), unit->begin(), unit->end());
            }
            const std::string path = scratchPath(std::string("qp-") + c.name + (ceiling ? "-26." : ".") + c.format);
            writeFile(path, bytes);
            largest[ceiling ? 1 : 0] = largestSliceQP(path, c.format);
        }
        EXPECT_GT(largest[0], 30) << "the stream is starved enough to need the ceiling";
        EXPECT_GE(largest[1], 0);
        EXPECT_LE(largest[1], 26);
    }
}

// Bytes of frames 10.. of a stream (past the opening key frame's settling).
std::size_t steadyBytes(const EncodedStream& stream) {
    std::size_t bytes = 0;
    // A stream of ten samples or fewer gives 0, so a comparison needs longer runs.
    for (std::size_t i = 10; i < stream.samples.size(); ++i) bytes += stream.samples[i].data.size();
    return bytes;
}

TEST(SoftwareSession, BitRateChangesLiveWithoutAKeyFrame) {
    auto session = X264CompressionSession::make(kWidth, kHeight);
    configureLowLatency(*session, ProfileLevel::h264HighAuto, 300);
    const auto low = encodeSynthetic(*session, kWidth, kHeight, 30, kFrames, {});
    // Only the average rate goes up, tenfold; the test leaves the data rate limits at their values
    // for 300 kbps. The check at the end asks for just twice the bytes.
    ASSERT_EQ(session->setProperty(CompressionProperty::averageBitRate, std::int64_t{3'000'000}), 0);
    const auto high = encodeSynthetic(*session, kWidth, kHeight, 30, kFrames, {});
    ASSERT_EQ(low.samples.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(high.samples.size(), static_cast<std::size_t>(kFrames));
    // A missing notSync value counts as a key frame and fails here. Even the first sample must
    // pass, because the session carries on from the run before.
    for (const auto& s : high.samples) EXPECT_TRUE(s.notSync.value_or(false));
    EXPECT_GT(steadyBytes(high), steadyBytes(low) * 2);
}

// x265 cannot change the rate of a running encoder, so the session reopens it, which starts
// with a key frame: only for a change that matters (15 % or more), both rate properties of one
// change together, and no sooner than 3 s of stream after the last opening. A control run that
// was never asked keeps its rate.
TEST(SoftwareSession, HevcRateChangesReopenOnlyWhenTheyMatter) {
    auto asked = X265CompressionSession::make(kWidth, kHeight, false);
    auto control = X265CompressionSession::make(kWidth, kHeight, false);
    configureLowLatency(*asked, ProfileLevel::hevcMainAuto, 300);
    configureLowLatency(*control, ProfileLevel::hevcMainAuto, 300);
    // 90 frames are 3 s of stream, so the minimum time between two openings has already passed
    // when the first change is asked for.
    encodeSynthetic(*asked, kWidth, kHeight, 30, 3 * kFrames, {});
    encodeSynthetic(*control, kWidth, kHeight, 30, 3 * kFrames, {});
    // Uses the same factors for the limits as configureLowLatency, so asking for 300 again changes
    // neither property.
    const auto setRate = [&](int kbps) {
        const double bytes = kbps * 125.0;
        ASSERT_EQ(asked->setProperty(CompressionProperty::averageBitRate, std::int64_t{kbps} * 1000), 0);
        ASSERT_EQ(asked->setProperty(CompressionProperty::dataRateLimits, std::vector<double>{2 * bytes, 1.0, 5 * bytes, 5.0}),
                  0);
    };
    // The rate reported is that of the open encoder, not the one last asked for: after the step to
    // 315 it is still 300. A missing value gives -1.
    const auto rate = [&] {
        std::optional<PropertyValue> value;
        EXPECT_EQ(asked->copyProperty(CompressionProperty::averageBitRate, value), 0);
        return value ? std::get<std::int64_t>(*value) / 1000 : -1;
    };
    const auto keyFrames = [](const EncodedStream& stream) {
        std::vector<int> at;
        for (std::size_t i = 0; i < stream.samples.size(); ++i) {
            if (!stream.samples[i].notSync.value_or(false)) at.push_back(static_cast<int>(i));
        }
        return at;
    };
    struct Step {
        const char* name;
        int kbps;
        int frames;
        std::vector<int> keys;  // of the frames encoded after the change
        std::int64_t rateAfter;
    };
    // The steps share one session, so their order counts. The step to 3000 finds more than 3 s
    // gone and reopens at its first frame. The drop back to 300 comes 30 frames, or 1 s, later and
    // has to wait 2 s more, which is 60 frames and puts the key frame at index 60.
    const std::vector<Step> steps = {
        {"unchanged", 300, kFrames, {}, 300},
        {"5 % up", 315, kFrames, {}, 300},
        {"tenfold", 3000, kFrames, {0}, 3000},
        {"back down within 3 s of the last opening", 300, 3 * kFrames, {60}, 300},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        setRate(step.kbps);
        const auto after = encodeSynthetic(*asked, kWidth, kHeight, 30, step.frames, {});
        ASSERT_EQ(after.samples.size(), static_cast<std::size_t>(step.frames));
        EXPECT_EQ(keyFrames(after), step.keys);
        EXPECT_EQ(rate(), step.rateAfter);
        // The control session was left at 300 kbps, so this shows that the extra bytes come from
        // the new rate and not from the picture content.
        if (step.kbps == 3000) {
            const auto controlAfter = encodeSynthetic(*control, kWidth, kHeight, 30, step.frames, {});
            EXPECT_GT(steadyBytes(after), steadyBytes(controlAfter) * 2);
        }
    }
}

TEST(SoftwareSession, InvalidatedSessionRefusesFrames) {
    auto session = X264CompressionSession::make(kWidth, kHeight);
    configureLowLatency(*session, ProfileLevel::h264HighAuto, 500);
    session->invalidate();
    // The refusal is the return value of the call itself, so the completion passed here has
    // nothing to do.
    EXPECT_EQ(session->encodeFrame(PixelBuffer::make(kWidth, kHeight, PixelFormat::bgra), 0, 0, {},
                                   [](OSStatus, std::uint32_t, std::optional<CodedSample>) {}),
              CompressionStatus::invalidSession);
    // 641 is odd, which 4:2:0 chroma cannot halve, and the result is null instead of a session.
    EXPECT_EQ(X264CompressionSession::make(641, 360), nullptr);
}

// Encodes frame n of the synthetic screen with the given options and waits for its sample.
std::optional<CodedSample> encodeOne(CompressionSession& session, const SyntheticScreen& screen, int n,
                                     const FrameEncodeOptions& options) {
    // Shared with the completion, which may still run after this function has given up waiting; a
    // promise on the stack would be gone by then.
    auto done = std::make_shared<std::promise<std::optional<CodedSample>>>();
    auto result = done->get_future();
    // The division cuts the step to 33333 microseconds, so frame 29 is presented at 966657.
    constexpr std::int64_t frameUs = 1'000'000 / 30;
    if (session.encodeFrame(screen.frame(n), n * frameUs, frameUs, options,
                            [done](OSStatus, std::uint32_t, std::optional<CodedSample> sample) {
                                done->set_value(std::move(sample));
                            }) != 0) {
        // Returns at once, because waiting for a completion that a refused frame may not bring
        // would take the full 30 s.
        return std::nullopt;
    }
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// ffmpeg's MD5 of every picture it decodes from an H.264 elementary stream, in output order.
std::vector<std::string> decodedPictureHashes(const Bytes& stream, const std::string& name) {
    const std::string path = scratchPath(name);
    writeFile(path, stream);
    // Messages are dropped here instead of checked, because a stream with lost frames can make
    // ffmpeg complain while its pictures are still worth comparing.
    std::istringstream lines(
        runCommand("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + path + "' -f framemd5 - 2>/dev/null"));
    std::vector<std::string> hashes;
    std::string line;
    while (std::getline(lines, line)) {
        // The framemd5 format starts with comment lines and then has one row per picture, with the
        // hash as the last field.
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return hashes;
}

// With long-term references a frame every few carries a token; once the viewer has
// acknowledged one, a refresh predicts only from frames up to it. So a viewer that lost every
// frame after the acknowledged one decodes the refresh and what follows exactly like a viewer
// that lost nothing (ffmpeg as the decoder). Without a usable acknowledgement a refresh is a
// key frame.
TEST(SoftwareSession, LongTermReferenceRefreshRecoversFromTheAcknowledgedFrame) {
    const SyntheticScreen screen(kWidth, kHeight);
    const auto configuration = OwnedEncoderConfiguration(OwnedEncoderConfiguration::Profile::constrainedHigh, 52);
    struct Case {
        const char* name;
        bool refresh;
        std::optional<int> acknowledged;  // the frame whose token the viewer acknowledges at frame 20
        std::optional<int> keyAt;         // a key frame asked for in between
        bool refreshIsKey;
    };
    // The acknowledgement is passed in at frame 20 and the refresh is due at 26. In the last case
    // the key frame at 22 falls between them and ends the use of earlier references, so the
    // refresh has to be a key frame too.
    const Case cases[] = {
        {"refresh", true, 16, std::nullopt, false},
        {"no refresh", false, 16, std::nullopt, false},
        {"nothing acknowledged", true, std::nullopt, std::nullopt, true},
        {"acknowledged before a key frame", true, 16, 22, true},
    };
    constexpr int kRefreshAt = 26;
    constexpr int kLast = 29;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = X264CompressionSession::make(kWidth, kHeight);
        ASSERT_EQ(session->setProperty(CompressionProperty::enableLTR, true), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::signalledLevel, std::int64_t{52}), 0);
        configureLowLatency(*session, ProfileLevel::h264ConstrainedHighAuto, 2000);
        std::vector<CodedSample> samples;
        for (int n = 0; n <= kLast; ++n) {
            FrameEncodeOptions options;
            // The token comes out of an earlier sample, so frames have to be encoded one at a
            // time: frame 16 must be back before the options of frame 20 are filled in.
            if (n == 20 && c.acknowledged) options.acknowledgedLTRTokens = std::vector<std::int64_t>{*samples.at(*c.acknowledged).ltrToken};
            // An empty keyAt compares unequal to any frame number, so no key frame is forced then.
            options.forceKeyFrame = c.keyAt == n;
            options.forceLTRRefresh = c.refresh && n == kRefreshAt;
            auto sample = encodeOne(*session, screen, n, options);
            ASSERT_TRUE(sample) << n;
            samples.push_back(std::move(*sample));
        }
        // Tokens on the key frames and every eighth frame after them, counting up over the session.
        std::vector<int> tokened;
        for (int n = 0; n <= kLast; ++n) {
            if (samples[n].ltrToken) {
                tokened.push_back(n);
            }
        }
        // A refresh that becomes a key frame carries a token of its own at frame 26, so this exact
        // list holds only for the other cases.
        if (!c.refreshIsKey) {
            EXPECT_EQ(tokened, (std::vector<int>{0, 8, 16, 24}));
        }
        // Frames 0, 8 and 16 carry the first three tokens, so the third is 3 and the count starts
        // at 1.
        EXPECT_EQ(*samples[16].ltrToken, 3);
        EXPECT_EQ(!samples[kRefreshAt].notSync.value_or(false), c.refreshIsKey);
        // A key frame needs no earlier picture, so comparing the decoded streams would say nothing
        // about long-term references.
        if (c.refreshIsKey) continue;

        Bytes full;
        Bytes lossy;
        for (int n = 0; n <= kLast; ++n) {
            const auto unit = H264AnnexB::annexB(samples[n], configuration);
            ASSERT_TRUE(unit);
            full.insert(full.end(), unit->begin(), unit->end());
            // Leaves out frames 17 to 25, so the stream goes from the acknowledged frame straight
            // to the refresh.
            if (n <= 16 || n >= kRefreshAt) lossy.insert(lossy.end(), unit->begin(), unit->end());
        }
        const auto whole = decodedPictureHashes(full, "ltr-full.h264");
        const auto recovered = decodedPictureHashes(lossy, "ltr-lossy.h264");
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(kLast + 1));
        // The decoder may or may not fill the gap with pictures of its own, so only a lower bound
        // holds. Comparing from the end avoids the question: 29 + 1 - 26 = 4 pictures, frames 26
        // to 29.
        ASSERT_GE(recovered.size(), static_cast<std::size_t>(kLast + 1 - kRefreshAt));
        const std::vector<std::string> tailWhole(whole.end() - (kLast + 1 - kRefreshAt), whole.end());
        const std::vector<std::string> tailRecovered(recovered.end() - (kLast + 1 - kRefreshAt), recovered.end());
        // The run without a refresh has to differ. That shows the loss does damage, and that the
        // match in the other run is due to the refresh.
        EXPECT_EQ(tailRecovered == tailWhole, c.refresh);
    }
}

// Encodes synthetic-screen frames presented at the given times (microseconds), one at a time;
// `before(n)` runs before frame n is submitted.
std::vector<CodedSample> encodeAt(CompressionSession& session, const std::vector<std::int64_t>& times,
                                  const std::function<void(std::size_t)>& before = nullptr) {
    const SyntheticScreen screen(kWidth, kHeight);
    std::vector<CodedSample> samples;
    for (std::size_t n = 0; n < times.size(); ++n) {
        // The samples of all earlier frames are back by now, so a property changed here takes its
        // place between two frames.
        if (before) before(n);
        auto done = std::make_shared<std::promise<std::optional<CodedSample>>>();
        auto result = done->get_future();
        // The duration is given as 0, so the presentation times are what tells the session how far
        // apart the frames are.
        EXPECT_EQ(session.encodeFrame(screen.frame(static_cast<int>(n)), times[n], 0, {},
                                      [done](OSStatus, std::uint32_t, std::optional<CodedSample> sample) {
                                          done->set_value(std::move(sample));
                                      }),
                  0);
        // A late or failed frame ends the run early, so callers must compare the number of samples
        // with the number of times.
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) break;
        auto sample = result.get();
        if (!sample) break;
        samples.push_back(std::move(*sample));
    }
    return samples;
}

// `count` frame times from `startUs` on, `fps` apart.
void appendTimes(std::vector<std::int64_t>& times, std::int64_t startUs, int fps, int count) {
    // Multiplying before dividing keeps the rounding from adding up: at 30 frames per second frame
    // 3 is at exactly 100000, where three steps of 33333 would reach 99999.
    for (int i = 0; i < count; ++i) times.push_back(startUs + std::int64_t{i} * 1'000'000 / fps);
}

std::vector<std::int64_t> keyTimes(const std::vector<CodedSample>& samples) {
    std::vector<std::int64_t> at;
    for (const auto& s : samples) {
        // As elsewhere in these tests, a sample without a notSync value is taken as a key frame.
        if (!s.notSync.value_or(false)) at.push_back(s.presentationTimeUs);
    }
    return at;
}

// Writes the samples as one Annex-B stream and returns its path.
std::string writeStream(const std::vector<CodedSample>& samples, const std::string& name) {
    Bytes bytes;
    for (const auto& sample : samples) {
        const auto unit = H264AnnexB::convert(sample.data, sample.lengthBytes, sample.parameterSets);
        EXPECT_TRUE(unit);
        if (unit) bytes.insert(bytes.end(), unit->begin(), unit->end());
    }
    const std::string path = scratchPath(name);
    writeFile(path, bytes);
    return path;
}

// x264's rate control follows the frames' own times, so the expected frame rate is only a hint:
// a starved session whose hint swings between 2 and 3 (what the media engine measures of a
// still screen) and then jumps to 30 spends what one told the true rate spends, and never
// reopens its encoder (no key frame after the first). ffmpeg decodes every frame cleanly.
TEST(SoftwareSession, X264FrameRateIsAHintItsRateFollowsTheFrameTimes) {
    constexpr int kFps = 5;
    constexpr int kKbps = 60;
    std::vector<std::int64_t> times;
    appendTimes(times, 0, kFps, 8 * kFps);  // 8 s
    // Frames 0 to 9 are told 3. After that the hint changes in pairs: 10 and 11 leave 2 and 3
    // modulo 4 and get 3, while 12 and 13 leave 0 and 1 and get 2. From frame 30 on it is 30. The
    // true rate of 5 is not among them.
    const auto hints = [](std::size_t n) -> std::int64_t {
        if (n < 10) return 3;
        if (n >= 30) return 30;
        return n % 4 < 2 ? 2 : 3;
    };
    auto truth = X264CompressionSession::make(kWidth, kHeight);
    auto hinted = X264CompressionSession::make(kWidth, kHeight);
    configureLowLatency(*truth, ProfileLevel::h264HighAuto, kKbps, kFps);
    configureLowLatency(*hinted, ProfileLevel::h264HighAuto, kKbps, hints(0));
    const auto reference = encodeAt(*truth, times);
    // The hint is set again before each frame, so a session that reopened because of it would show
    // extra key frames below.
    const auto swung = encodeAt(*hinted, times, [&](std::size_t n) {
        ASSERT_EQ(hinted->setProperty(CompressionProperty::expectedFrameRate, hints(n)), 0);
    });
    ASSERT_EQ(reference.size(), times.size());
    ASSERT_EQ(swung.size(), times.size());
    EXPECT_EQ(keyTimes(swung), (std::vector<std::int64_t>{0}));

    const auto bytesFrom = [](const std::vector<CodedSample>& samples, std::size_t first) {
        std::size_t bytes = 0;
        for (std::size_t i = first; i < samples.size(); ++i) bytes += samples[i].data.size();
        return static_cast<double>(bytes);
    };
    // The first five frames, one second, are left out because the opening key frame weighs heavily
    // there. The bounds are tight enough to notice a budget worked out from the hint: at 30
    // instead of 5 a frame would get a sixth of its share, at 2 it would get 2.5 times as much.
    const double ratio = bytesFrom(swung, 5) / bytesFrom(reference, 5);
    EXPECT_GT(ratio, 0.7);
    EXPECT_LT(ratio, 1.4);

    const std::string path = writeStream(swung, "frame-rate-hint.h264");
    std::vector<bool> keys(times.size(), false);
    keys[0] = true;
    EXPECT_EQ(probeKeyFrames(path, "h264"), keys);
    EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + path + "' -f null - 2>&1"), "");
}

// A key-frame interval given as a duration holds at any frame rate, and one given in frames
// stays a count of frames; ffprobe reads the key frames off the stream.
TEST(SoftwareSession, KeyFrameIntervalByDurationHoldsWhenTheFrameRateChanges) {
    struct Case {
        const char* name;
        bool hevc;
        std::int64_t hintFps;
        std::int64_t frames;    // 0: none
        double seconds;         // 0: none
        std::vector<std::int64_t> times;
        std::vector<std::int64_t> keysUs;
    };
    std::vector<std::int64_t> fastThenSlow;  // 1.5 s at 30 frames/s, then 2 s at 10
    appendTimes(fastThenSlow, 0, 30, 45);
    // 21 frames of 100 ms reach from 1500000 to 3500000, so the key frames expected at 2 s and 3 s
    // fall exactly on frames.
    appendTimes(fastThenSlow, 1'500'000, 10, 21);
    std::vector<std::int64_t> fast;  // 2 s at 30 frames/s
    appendTimes(fast, 0, 30, 60);
    std::vector<std::int64_t> slow;  // 3 s at 10 frames/s
    appendTimes(slow, 0, 10, 30);
    // In the second case a hint of 2 frames per second would turn 10 s into 20 frames; a session
    // that counted frames would put a key frame at 666666, where none is expected. In the third,
    // 12 frames of 100 ms make 1200000, whatever the hint of 30 says.
    const std::vector<Case> cases = {
        {"every second, 30 then 10 frames/s", false, 30, 0, 1.0, fastThenSlow,
         {0, 1'000'000, 2'000'000, 3'000'000}},
        {"every 10 s told 2 frames/s, 30 come", false, 2, 1'000'000, 10.0, fast, {0}},
        {"every 12 frames at 10 frames/s", false, 30, 12, 0, slow, {0, 1'200'000, 2'400'000}},
        {"x265: every second, 30 then 10 frames/s", true, 30, 0, 1.0, fastThenSlow,
         {0, 1'000'000, 2'000'000, 3'000'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CompressionSession> session;
        if (c.hevc) {
            session = X265CompressionSession::make(kWidth, kHeight, false);
        } else {
            session = X264CompressionSession::make(kWidth, kHeight);
        }
        ASSERT_TRUE(session);
        // The properties are set here one by one, because configureLowLatency would fix both
        // key-frame intervals.
        ASSERT_EQ(session->setProperty(CompressionProperty::profileLevel,
                                       std::string(c.hevc ? ProfileLevel::hevcMainAuto : ProfileLevel::h264HighAuto)),
                  0);
        ASSERT_EQ(session->setProperty(CompressionProperty::averageBitRate, std::int64_t{500'000}), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::expectedFrameRate, c.hintFps), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::maxKeyFrameInterval, c.frames), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::maxKeyFrameIntervalDuration, c.seconds), 0);
        const auto samples = encodeAt(*session, c.times);
        ASSERT_EQ(samples.size(), c.times.size());
        EXPECT_EQ(keyTimes(samples), c.keysUs);

        const char* format = c.hevc ? "hevc" : "h264";
        // The three H.264 cases use the same file name, so each stream has to be probed before the
        // next case writes its own.
        const std::string path = writeStream(samples, std::string("key-interval.") + format);
        std::vector<bool> expected;
        // Turns the expected times into one flag per frame, the form ffprobe's answer has. The
        // match is exact, so an expected time that is no frame's time would be lost here.
        for (const auto t : c.times) expected.push_back(std::count(c.keysUs.begin(), c.keysUs.end(), t) > 0);
        EXPECT_EQ(probeKeyFrames(path, format), expected);
    }
}

}  // namespace
