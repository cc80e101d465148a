/*
 * Tests the owned encoder's decisions against a fake compression session that completes a frame
 * when the test says so. The usual path is encode, then a look at what reached the session, then
 * completeOldest with a made-up sample, then flush, after which the images and counters can be
 * checked. Without the flush a completion might not have been handled yet. Time is supplied by the
 * test where a rule depends on it, so the limits can be checked on both sides without sleeping.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "FrameTagSupport.hpp"
#include "OwnedEncoderSupport.hpp"
#include "Platform/Video/PixelConverter.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::h264Sample;
using testing::nativeFrame;
using testing::OwnedFixture;
using testing::plainPicture;
using testing::settings;

using Profile = OwnedEncoderConfiguration::Profile;
const std::vector<webrtc::VideoFrameType> kDelta = {webrtc::VideoFrameType::kVideoFrameDelta};
const std::vector<webrtc::VideoFrameType> kKey = {webrtc::VideoFrameType::kVideoFrameKey};

std::shared_ptr<OwnedEncoderConfiguration> high31() { return std::make_shared<OwnedEncoderConfiguration>(Profile::high, 31); }

// Walks through the recorded settings in order and keeps the last match, so a property set twice
// yields its latest value. Entries of another type are skipped: asking for the wrong T gives
// nullopt, as if the property had not been set.
template <class T>
std::optional<T> property(FakeCompressionSession::Record& r, const std::string& key) {
    std::lock_guard guard(r.mutex);
    std::optional<T> out;
    for (const auto& [k, v] : r.properties) {
        if (k == key && std::holds_alternative<T>(v)) out = std::get<T>(v);
    }
    return out;
}

// Needs at least one submitted frame still in the list, since back() on an empty one is undefined.
FrameEncodeOptions lastOptions(FakeCompressionSession::Record& r) {
    std::lock_guard guard(r.mutex);
    return r.submitted.back().options;
}

// Starts one encoder several times, with settings below, above and outside what the level carries.
TEST(OwnedEncoder, StartClampsSettingsAndConfiguresTheSession) {
    OwnedFixture fx;
    auto encoder = fx.make(high31());
    // Zero for both the bitrate and the frame rate, which are raised to 1.
    auto s = settings(1280, 720, 0, 0);
    s->qpMax = 10;
    ASSERT_EQ(encoder->startEncode(s, 1), 0);
    EXPECT_EQ(encoder->fps(), 1u);
    EXPECT_EQ(encoder->bitrate(), 1u);
    EXPECT_EQ(encoder->maximumQP(), 10);
    auto& r = fx.session();
    EXPECT_TRUE(r.encoderSpecification.requireHardwareAcceleratedVideoEncoder);
    EXPECT_EQ(property<bool>(r, CompressionProperty::allowFrameReordering), false);
    // 1 kbit per second, expressed in bits.
    EXPECT_EQ(property<std::int64_t>(r, CompressionProperty::averageBitRate), 1000);
    // Pairs of bytes and seconds. 1000 bits per second are 125 bytes, so 250 bytes in one second
    // allow a burst of twice the rate, while 625 bytes in five seconds hold the average.
    EXPECT_EQ(property<std::vector<double>>(r, CompressionProperty::dataRateLimits),
              (std::vector<double>{250, 1, 625, 5}));
    // The standard tuning asks for key frames on request only.
    EXPECT_EQ(property<std::int64_t>(r, CompressionProperty::maxKeyFrameInterval), 1'000'000);
    // The negotiated level, not one the session picks for the first rate.
    EXPECT_EQ(property<std::int64_t>(r, CompressionProperty::signalledLevel), 31);
    const auto evidence = fx.state().encoderEvidence;
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->path, VideoEncoderEvidence::Path::ownedVideoToolbox);
    EXPECT_EQ(evidence->options, "requested keys only");
    EXPECT_EQ(evidence->maximumQPBound, 10);
    EXPECT_NO_THROW(evidence->validate());

    // Fresh settings without the QP limit of 10, so the maximum QP goes back to 26. The picture is
    // small enough for the level at a high rate, and the frame rate stops at 120.
    s = settings(320, 180, 1'000'000, 200);
    ASSERT_EQ(encoder->startEncode(s, 1), 0);
    EXPECT_EQ(encoder->fps(), 120u);
    EXPECT_EQ(encoder->bitrate(), high31()->maximumKbps());
    EXPECT_EQ(encoder->maximumQP(), 26);
    // A size the level cannot carry is refused without a session.
    EXPECT_EQ(encoder->startEncode(settings(4096, 2304), 1), -1);
    // The refused start leaves no earlier session to fall back on, so encoding fails as well.
    EXPECT_EQ(encoder->encode(nativeFrame(plainPicture(64, 64), 0), kDelta), -1);
}

// A session that reports no hardware is still used, and the evidence records what was reported and
// that hardware was not required.
TEST(OwnedEncoder, SoftwareSessionsRunAndTheEvidenceSaysSo) {
    OwnedFixture fx;
    fx.factory.script.hardwareValue = false;
    auto encoder = fx.make(high31());
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    const auto evidence = fx.state().encoderEvidence;
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->hardwareReported, false);
    EXPECT_FALSE(evidence->hardwareRequired);
    EXPECT_NO_THROW(evidence->validate());
}

// The 4:4:4 path takes standard-range pictures only: BT.709 primaries with a BT.709 or sRGB
// transfer function.
TEST(OwnedEncoder, FullColorFramesNeedStandardDynamicRangeTags) {
    struct Row {
        const char* primaries;  // nullptr: untagged
        const char* transfer;
        bool encoded;
    };
    const std::vector<Row> rows = {
        {PixelAttachment::itu709, PixelAttachment::itu709, true},
        {PixelAttachment::itu709, PixelAttachment::sRGB, true},
        {"P3_D65", PixelAttachment::sRGB, false},
        {"ITU_R_2020", PixelAttachment::itu709, false},
        {nullptr, PixelAttachment::sRGB, false},
        {PixelAttachment::itu709, "SMPTE_ST_2084_PQ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.primaries ? row.primaries : "untagged") + " / " + row.transfer);
        OwnedFixture fx;
        // The catalog offers the 4:4:4 profile, so the start succeeds and the colour tags alone
        // decide the outcome.
        fx.factory.script.catalog = PropertyCatalog{
            {CompressionProperty::profileLevel, {{ProfileLevel::hevcMainAuto, ProfileLevel::hevcMain444Auto}}}};
        auto encoder = fx.make(std::make_shared<OwnedHEVCConfiguration>(153, 1, 4));
        ASSERT_EQ(encoder->startEncode(settings(64, 64), 1), 0);
        auto picture = plainPicture(64, 64);
        // plainPicture has tagged the picture BT.709. The primaries are removed first so that the
        // untagged row really has none.
        picture->attachments.erase(PixelAttachment::colorPrimaries);
        if (row.primaries) picture->attachments[PixelAttachment::colorPrimaries] = row.primaries;
        picture->attachments[PixelAttachment::transferFunction] = row.transfer;
        EXPECT_EQ(encoder->encode(nativeFrame(picture, 0), kKey), row.encoded ? 0 : -1);
        // A refused frame must not have reached the session either.
        EXPECT_EQ(fx.waiting(), row.encoded ? 1u : 0u);
    }
}

// Follows three frames through a gate that admits one at a time: the first is accepted, the second
// dropped, and the third gets through because it is a key-frame request.
TEST(OwnedEncoder, GateLimitsDropsAndSupersession) {
    OwnedFixture fx;
    auto encoder = fx.make(high31());  // standard tuning: one frame in flight
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    const auto picture = plainPicture(640, 360);
    EXPECT_EQ(encoder->encode(nativeFrame(picture, 0), kDelta), 0);
    // A drop returns 0, as it is not an error for the caller; the counter is what shows it.
    EXPECT_EQ(encoder->encode(nativeFrame(picture, 1), kDelta), 0);  // dropped before encoding
    EXPECT_EQ(fx.waiting(), 1u);
    EXPECT_EQ(fx.state().encoderDropped, 1);
    EXPECT_EQ(encoder->encode(nativeFrame(picture, 2), kKey), 0);  // supersedes the pending frame
    // The session still holds the superseded frame, so two are waiting there although the gate
    // counts just the newer one.
    EXPECT_EQ(fx.waiting(), 2u);
    EXPECT_EQ(encoder->gateCounts().superseded, 1);
    // The superseded frame's completion is late and ignored; the key frame's is delivered.
    FakeCompressionSession::completeOldest(fx.session(), 0, 0, h264Sample(false));
    FakeCompressionSession::completeOldest(fx.session(), 0, 0, h264Sample(true));
    encoder->flush();
    EXPECT_EQ(encoder->gateCounts().lateCallbacksIgnored, 1);
    ASSERT_EQ(fx.images.size(), 1u);
    EXPECT_EQ(fx.images[0]._frameType, webrtc::VideoFrameType::kVideoFrameKey);
    EXPECT_EQ(fx.images[0].content_type_, webrtc::VideoContentType::SCREENSHARE);
    EXPECT_EQ(fx.state().encodedFramesTotal, 1);
}

// Checks the limit on the age of pending frames on both sides, with the fixture's clock starting
// at 1000 ms.
TEST(OwnedEncoder, StaleFramesRetireAndForceAKeyFrame) {
    OwnedFixture fx;
    OwnedEncoderDependencies deps;
    // Room for four, so the frames below are not dropped for want of a slot and age alone matters.
    deps.inFlightLimit = [] { return std::optional<int>(4); };
    auto encoder = fx.make(high31(), nullptr, nullptr, deps);
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    const auto picture = plainPicture(640, 360);
    encoder->encode(nativeFrame(picture, 0), kDelta);
    EXPECT_FALSE(lastOptions(fx.session()).forceKeyFrame);
    fx.clockMs->store(1100);
    encoder->encode(nativeFrame(picture, 1), kDelta);
    EXPECT_FALSE(lastOptions(fx.session()).forceKeyFrame);  // exactly 100 ms: not stale
    fx.clockMs->store(1101);
    encoder->encode(nativeFrame(picture, 2), kDelta);
    EXPECT_TRUE(lastOptions(fx.session()).forceKeyFrame);
    // Frame 0 is 101 ms old and frame 1 just 1 ms, yet both are retired: once the oldest is stale,
    // everything pending goes with it.
    EXPECT_EQ(encoder->gateCounts().retiredByTimeout, 2);
    // One key frame answers the retirement; the next frame is an ordinary one again.
    encoder->encode(nativeFrame(picture, 3), kDelta);
    EXPECT_FALSE(lastOptions(fx.session()).forceKeyFrame);
}

// A completion can arrive after its session was released and another started. It must not be
// delivered, counted as a silent drop or credited to the new session.
TEST(OwnedEncoder, CompletionsOfAnEarlierSessionAreIgnored) {
    OwnedFixture fx;
    auto encoder = fx.make(high31());
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    encoder->encode(nativeFrame(plainPicture(640, 360), 0), kDelta);
    EXPECT_EQ(encoder->releaseEncoder(), 0);
    // Releasing a second time succeeds and changes nothing.
    EXPECT_EQ(encoder->releaseEncoder(), 0);
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    // Session 0 is the released one; its record stays in the factory, so the late completion can
    // still be sent.
    FakeCompressionSession::completeOldest(fx.session(0), 0, 0, h264Sample(true));
    encoder->flush();
    EXPECT_TRUE(fx.images.empty());
    EXPECT_EQ(fx.state().encoderSilentDrops, 0);
    EXPECT_EQ(encoder->gateCounts().accepted, 0);
}

// Separates completions that cost one frame from those that end the session. In all four cases the
// frame counts as a silent drop.
TEST(OwnedEncoder, BrokenCompletionsStopTheSession) {
    struct Case {
        OSStatus status;
        std::uint32_t flags;
        std::optional<CodedSample> sample;
        bool fatal;
        OSStatus lastStatus;
    };
    CodedSample outside = h264Sample(true);
    // Byte 3 of the SPS is the level: 52 exceeds the configured 31. The status says success, so
    // the encoder has to notice this in the sample itself.
    outside.parameterSets[0][3] = 52;  // level above the configuration
    // In order: an error status, a dropped-frame flag that comes with a sample, success without a
    // sample, and the sample above the level. The first and the last are fatal.
    for (const Case& c : {Case{-12911, 0, std::nullopt, true, -12911}, Case{0, kEncodeInfoFrameDropped, h264Sample(false), false, 0},
                          Case{0, 0, std::nullopt, false, 0}, Case{0, 0, outside, true, CompressionStatus::parameter}}) {
        OwnedFixture fx;
        auto encoder = fx.make(high31());
        int fatal = 0;
        encoder->setOnFatalFailure([&] { ++fatal; });
        ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
        encoder->encode(nativeFrame(plainPicture(640, 360), 0), kDelta);
        FakeCompressionSession::completeOldest(fx.session(), c.status, c.flags, c.sample);
        encoder->flush();
        // The callback runs once for a fatal completion and not at all for the others.
        EXPECT_EQ(fatal, c.fatal ? 1 : 0) << c.status;
        EXPECT_EQ(fx.state().encoderSilentDrops, 1);
        EXPECT_EQ(encoder->lastStatus(), c.lastStatus);
        // After a fatal completion further frames are refused; after a plain drop the encoder
        // carries on.
        EXPECT_EQ(encoder->encode(nativeFrame(plainPicture(640, 360), 1), kDelta), c.fatal ? -1 : 0);
    }
}

// Text clarity lowers the QP ceiling while the screen is still. This follows what happens when the
// session refuses to raise it again.
TEST(OwnedEncoder, TextClarityRefusalRebuildsTheSession) {
    OwnedFixture fx;
    fx.factory.script.catalog = PropertyCatalog{{CompressionProperty::maxAllowedFrameQP, {}}};
    double uptime = 100;
    auto clarity = std::make_shared<TextClarityContext>(true, [&] { return uptime; });
    clarity->screenChanged();
    std::vector<int> set;
    OwnedEncoderDependencies deps;
    deps.maximumQPCeiling = [] { return 30; };
    deps.inFlightLimit = [] { return std::nullopt; };
    // Records the requested values and refuses the second call, which is the one that lifts the
    // ceiling.
    deps.setFrameQP = [&](CompressionSession&, int qp) {
        set.push_back(qp);
        return set.size() == 2 ? OSStatus{-12900} : OSStatus{0};
    };
    auto encoder = fx.make(high31(), nullptr, clarity, deps);
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    const auto picture = plainPicture(640, 360);
    encoder->encode(nativeFrame(picture, 0), kDelta);
    // At the time of the change the screen does not count as still, so the QP is left alone.
    EXPECT_TRUE(set.empty());
    // Half a second without a change is enough: the ceiling drops from 30 to 26.
    uptime = 100.5;
    encoder->encode(nativeFrame(picture, 1), kDelta);
    EXPECT_EQ(set, (std::vector<int>{26}));
    EXPECT_EQ(fx.state().encoderEvidence->textClarityActive, true);
    clarity->screenChanged();  // no longer still: lifting the ceiling is refused
    // The caller sees success, because the refusal is handled inside by rebuilding the session.
    EXPECT_EQ(encoder->encode(nativeFrame(picture, 2), kDelta), 0);
    // No third entry: the rebuilt session is not asked for a per-frame QP.
    EXPECT_EQ(set, (std::vector<int>{26, 30}));
    ASSERT_EQ(fx.factory.sessions.size(), 2u);
    EXPECT_TRUE(fx.session(0).invalidated);
    EXPECT_TRUE(lastOptions(fx.session(1)).forceKeyFrame);  // the same frame again, as a key frame
    EXPECT_FALSE(fx.state().encoderEvidence->textClarityActive);  // off for good
}

// The tag travels inside the coded image itself, so it is read back from the image's bytes.
TEST(OwnedEncoder, FramesCarryTheirTagInBand) {
    OwnedFixture fx;
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, false, false, false, 3, 7);
    auto encoder = fx.make(high31(), feedback);
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    encoder->encode(nativeFrame(plainPicture(640, 360), 0), kKey);
    FakeCompressionSession::completeOldest(fx.session(), 0, 0, h264Sample(true));
    encoder->flush();
    ASSERT_EQ(fx.images.size(), 1u);
    const ByteView au(fx.images[0].data(), fx.images[0].size());
    const auto tag = H26xVideoMarker::read(au, false);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->generation, feedback->generation());
    EXPECT_EQ(tag->geometryEpoch, 3u);
    // The feedback context refusing the tag (its epochs moved) leaves the image untagged.
    encoder->encode(nativeFrame(plainPicture(640, 360), 1), kDelta);
    // Moves the geometry epoch from 3 to 4 between submission and completion. The image is still
    // delivered, since the tag is an addition and not a condition.
    feedback->configure(true, false, false, false, 4, 7);
    FakeCompressionSession::completeOldest(fx.session(), 0, 0, h264Sample(false));
    encoder->flush();
    ASSERT_EQ(fx.images.size(), 2u);
    EXPECT_FALSE(H26xVideoMarker::read(ByteView(fx.images[1].data(), fx.images[1].size()), false));
}

// Follows long-term references through one session and into the next: a refresh, an independent
// key frame, an acknowledgement, and a change of generation.
TEST(OwnedEncoder, LongTermReferencesFollowTheFeedbackContext) {
    OwnedFixture fx;
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, true, false, false, 3, 7);
    OwnedEncoderDependencies deps;
    deps.inFlightLimit = [] { return std::nullopt; };
    auto encoder = fx.make(std::make_shared<OwnedEncoderConfiguration>(Profile::high, 52), feedback, nullptr, deps);
    ASSERT_EQ(encoder->startEncode(settings(1280, 720), 1), 0);
    EXPECT_TRUE(fx.session().encoderSpecification.enableLowLatencyRateControl);
    // Asked for before the first frame: switching them on in a running session reopens it.
    EXPECT_EQ(property<bool>(fx.session(), CompressionProperty::enableLTR), true);
    const auto picture = plainPicture(1280, 720);
    encoder->encode(nativeFrame(picture, 0), kDelta);
    // A key-frame request becomes an LTR refresh; an independent key frame stays one.
    encoder->encode(nativeFrame(picture, 1), kKey);
    EXPECT_TRUE(lastOptions(fx.session()).forceLTRRefresh);
    EXPECT_FALSE(lastOptions(fx.session()).forceKeyFrame);
    // The flag for a receiver that cannot use a refresh; it applies to the key-frame request that
    // follows.
    encoder->requireIndependentKeyFrame();
    encoder->encode(nativeFrame(picture, 2), kKey);
    EXPECT_TRUE(lastOptions(fx.session()).forceKeyFrame);
    EXPECT_FALSE(lastOptions(fx.session()).forceLTRRefresh);

    // A frame completing with a token is acknowledged by the viewer; the next frame carries it.
    CodedSample sample = h264Sample(false);
    // Raises the sample's level byte to the 52 of this configuration.
    sample.parameterSets[0][3] = 52;
    sample.ltrToken = 77;
    // Completes frame 0, the oldest; frames 1 and 2 stay pending, so there is one image.
    FakeCompressionSession::completeOldest(fx.session(), 0, 0, sample);
    encoder->flush();
    ASSERT_EQ(fx.images.size(), 1u);
    const auto tag = H26xVideoMarker::read(ByteView(fx.images[0].data(), fx.images[0].size()), false);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->ltrToken, 77);
    // Echoes the tag's generation and nonce with token 77. The 7 and the 3 are the scope and
    // geometry epochs configured above.
    feedback->receive(VideoFeedback{1, VideoFeedback::Operation::ltrAck, tag->generation, tag->nonce, 77, 7}, 3,
                      Clock::system().uptimeSeconds());
    encoder->encode(nativeFrame(picture, 3), kDelta);
    EXPECT_EQ(lastOptions(fx.session()).acknowledgedLTRTokens, (std::vector<std::int64_t>{77}));

    // A new feedback generation cannot be followed within one session: it is rebuilt, LTR is
    // switched on afresh and the frame goes again as a key-frame request (an LTR refresh).
    feedback->configure(true, true, false, true, 3, 7);
    // Frame 4 is a plain delta frame, yet it reaches the new session as a refresh, since that
    // session has nothing to continue from.
    encoder->encode(nativeFrame(picture, 4), kDelta);
    ASSERT_EQ(fx.factory.sessions.size(), 2u);
    EXPECT_TRUE(fx.session(0).invalidated);
    EXPECT_EQ(property<bool>(fx.session(1), CompressionProperty::enableLTR), true);
    EXPECT_TRUE(lastOptions(fx.session(1)).forceLTRRefresh);
}

// A key-frame request is answered by a refresh; one repeated within a second means the
// receiver could not use it, and gets an independent key frame. Once a key frame has gone out,
// the next request is answered by a refresh again.
TEST(OwnedEncoder, RepeatedKeyFrameRequestAfterARefreshGetsAKeyFrame) {
    OwnedFixture fx;
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, true, false, false, 3, 7);
    double uptime = 100;
    OwnedEncoderDependencies deps;
    deps.inFlightLimit = [] { return std::nullopt; };
    // The one-second window is measured on this clock, so the loop below can set the time of a
    // request exactly.
    deps.uptime = [&uptime] { return uptime; };
    auto encoder = fx.make(std::make_shared<OwnedEncoderConfiguration>(Profile::high, 52), feedback, nullptr, deps);
    ASSERT_EQ(encoder->startEncode(settings(1280, 720), 1), 0);
    const auto picture = plainPicture(1280, 720);
    // Completes the oldest frame right away, so a single frame is pending at a time. Whether it
    // comes out as a key frame is the test's choice and may differ from what was asked.
    const auto complete = [&](bool key) {
        CodedSample sample = h264Sample(key);
        sample.parameterSets[0][3] = 52;
        FakeCompressionSession::completeOldest(fx.session(), 0, 0, sample);
        encoder->flush();
    };
    encoder->encode(nativeFrame(picture, 0), kDelta);
    complete(false);
    // At 100.9 the refresh of 100.2 is 0.7 s old, so a key frame is due. The refresh of 101.0
    // comes out as a key frame, so 101.1 gets a refresh despite following after 0.1 s. 102.5 is
    // 1.4 s later and gets another, and 102.6 repeats it too soon and gets a key frame.
    const struct {
        double at;
        bool key;
        bool completesAsKey;  // the session turned the frame into a key frame after all
    } requests[] = {{100.2, false, false}, {100.9, true, true}, {101.0, false, true}, {101.1, false, false},
                    {102.5, false, false}, {102.6, true, false}};
    int n = 1;
    for (const auto& r : requests) {
        uptime = r.at;
        encoder->encode(nativeFrame(picture, n++), kKey);
        EXPECT_EQ(lastOptions(fx.session()).forceKeyFrame, r.key) << r.at;
        EXPECT_EQ(lastOptions(fx.session()).forceLTRRefresh, !r.key) << r.at;
        complete(r.completesAsKey);
    }
    // All of this happens in one session, and the seven frames, the opening one included, are all
    // delivered.
    EXPECT_EQ(fx.factory.sessions.size(), 1u);
    EXPECT_EQ(fx.images.size(), std::size(requests) + 1);
}

// The timing is registered for a pixel buffer and found again when that same buffer is encoded.
TEST(OwnedEncoder, ExactTimingOfThePushedBufferRidesInTheTag) {
    OwnedFixture fx;
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, false, false, true, 3, 7);
    auto encoder = fx.make(high31(), feedback);
    ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
    const auto picture = plainPicture(640, 360);
    const double nowMs = HostTimingClock::nowMs();
    CaptureSourceTiming capture;
    // A capture time 5 ms in the past, in nanoseconds, next to the current time in milliseconds.
    const auto captured = capture.captured(static_cast<std::uint64_t>((nowMs - 5) * 1'000'000), nowMs);
    ASSERT_TRUE(captured);
    // Has to come before encode, and with the same picture, for the tag to carry this capture's
    // timing.
    feedback->pushedTiming(captured, picture);
    encoder->encode(nativeFrame(picture, 0), kKey);
    FakeCompressionSession::completeOldest(fx.session(), 0, 0, h264Sample(true));
    encoder->flush();
    ASSERT_EQ(fx.images.size(), 1u);
    const auto tag = H26xVideoMarker::read(ByteView(fx.images[0].data(), fx.images[0].size()), false);
    ASSERT_TRUE(tag && tag->timing);
    EXPECT_EQ(tag->timing->sourceID, captured->sourceID);
    EXPECT_GE(tag->timing->submittedMs, tag->timing->pushedMs);
    EXPECT_GT(tag->timing->encodedMs, tag->timing->submittedMs);
    EXPECT_NO_THROW(tag->timing->validate());
}

// A frame larger than the session is scaled in the format the session encodes from, unless a
// text refinement may read the BGRA picture; either way the picture is the one a BGRA shrink
// followed by the session's own conversion gives.
TEST(OwnedEncoder, ScaledFramesTakeTheSessionsFormatUnlessARefinementReadsThem) {
    struct Row {
        const char* name;
        int sourceWidth, sourceHeight;
        std::optional<PixelFormat> sessionFormat;
        bool refinement;
        PixelFormat handedOver;
    };
    // The session is 640x360 throughout. A frame that already has this size is handed over as it
    // is, even to an nv12 session.
    const std::vector<Row> rows = {
        {"halved, nv12 session", 1280, 720, PixelFormat::nv12, false, PixelFormat::nv12},
        {"two thirds, i420 session", 960, 540, PixelFormat::i420, false, PixelFormat::i420},
        {"session names no format", 1280, 720, std::nullopt, false, PixelFormat::bgra},
        {"refinement may read it", 1280, 720, PixelFormat::nv12, true, PixelFormat::bgra},
        {"already the session's size", 640, 360, PixelFormat::nv12, false, PixelFormat::bgra},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OwnedFixture fx;
        fx.factory.script.encodingPixelFormat = row.sessionFormat;
        auto feedback = VideoFeedbackContext::make();
        // The third flag allows text refinement, which may read the picture and therefore keeps it
        // in BGRA.
        feedback->configure(true, false, row.refinement, false, 3, 7);
        auto encoder = fx.make(high31(), feedback);
        ASSERT_EQ(encoder->startEncode(settings(640, 360), 1), 0);
        const auto picture = plainPicture(row.sourceWidth, row.sourceHeight);
        ASSERT_EQ(encoder->encode(nativeFrame(picture, 0), kKey), 0);
        std::shared_ptr<const PixelBuffer> handed;
        {
            // The frame is fetched under the session's lock; the comparison below then works on
            // the held pointer.
            std::lock_guard guard(fx.session().mutex);
            ASSERT_EQ(fx.session().submitted.size(), 1u);
            handed = fx.session().submitted.front().frame;
        }
        ASSERT_EQ(handed->format(), row.handedOver);
        ASSERT_EQ(handed->width(), 640);
        ASSERT_EQ(handed->height(), 360);

        // What the session made of the BGRA shrink before.
        PixelConverter converter;
        auto shrunk = PixelBuffer::make(640, 360, PixelFormat::bgra);
        ASSERT_TRUE(converter.convert(*picture, *shrunk));
        // Both pictures are brought to i420, so an nv12 or BGRA frame can be compared with the
        // reference plane by plane.
        const auto expected = converter.transfer(*shrunk, 640, 360, PixelFormat::i420);
        const auto actual = converter.transfer(*handed, 640, 360, PixelFormat::i420);
        ASSERT_TRUE(expected && actual);
        for (int plane = 0; plane < expected->planeCount(); ++plane) {
            const int w = expected->planeWidth(plane);
            const int h = expected->planeHeight(plane);
            double sum = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    sum += std::abs(int(expected->plane(plane)[y * expected->stride(plane) + x]) -
                                    int(actual->plane(plane)[y * actual->stride(plane) + x]));
                }
            }
            // The mean difference per sample may be 1.5 levels, which leaves room for rounding in
            // a different order but not for a wrong matrix or a shifted plane.
            EXPECT_LE(sum / (w * h), 1.5) << "plane " << plane;
        }
    }
}

// Covers rate changes without a session, at the lower and upper limits, and with the frame rate
// left out.
TEST(OwnedEncoder, RateChanges) {
    OwnedFixture fx;
    auto encoder = fx.make(high31());
    EXPECT_EQ(encoder->setBitrate(3000, 0), -1);  // no session, values still taken
    EXPECT_EQ(encoder->bitrate(), 3000u);
    EXPECT_EQ(fx.state().rateUpdates, 1);
    ASSERT_EQ(encoder->startEncode(settings(1280, 720, 2000, 30), 1), 0);
    // 720p has 80 x 45 = 3600 macroblocks, and level 3.1 carries 108,000 per second, so 500 is cut
    // to 30. A bitrate of 0 becomes 1, as at the start.
    EXPECT_EQ(encoder->setBitrate(0, 500), 0);
    EXPECT_EQ(encoder->bitrate(), 1u);
    EXPECT_EQ(encoder->fps(), 30u);  // level 3.1 carries 720p at 30 frames per second at most
    // A frame rate of 0 keeps the current 30 here, whereas in the start settings it becomes 1.
    EXPECT_EQ(encoder->setBitrate(2000, 0), 0);
    EXPECT_EQ(encoder->fps(), 30u);
}

}  // namespace
}  // namespace morlane
