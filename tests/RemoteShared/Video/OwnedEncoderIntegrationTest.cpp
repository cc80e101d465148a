/*
 * Runs real encoders end to end and lets ffmpeg judge the result, so these tests need its
 * command-line tools. Synthetic screen pictures go into an encoder, its callback appends the coded
 * units to a Sink, and the units are joined in output order into a scratch file that is decoded or
 * probed. In most loops a frame is pushed after the unit of the one before it has come out, which
 * ties unit n to frame n and lets later checks index by frame number. The cases cover in-band
 * tags, rate control, live rate changes, the switch to the compatibility encoder and long-term
 * references.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <sstream>

#include "OwnedEncoderSupport.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Video/DesktopH264Encoder.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/ResilientEncoder.hpp"
#include "SoftwareSessionSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::runCommand;
using testing::scratchPath;
using testing::settings;
using testing::writeFile;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
// Other numbers below rest on this count: the failure comes at frame 10, the tokens are expected
// at frames 0, 8 and 16, and the last key-frame request is frame 19.
constexpr int kFrames = 20;

// Collects the images an encoder hands out, in order.
struct Sink {
    // Guards units, which the callback fills and waitFor counts.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> units;

    // Copies the bytes out of the image, so a unit stays readable after the callback has returned.
    RtcEncodedImageCallback callback() {
        return [this](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
            std::lock_guard guard(lock);
            units.emplace_back(image.data(), image.data() + image.size());
            changed.notify_all();
            return true;
        };
    }
    // Counts units since the start and not since the last call: after four frames, waitFor(8) asks
    // for four more. It returns at once if they are already there, and false after 20 seconds.
    bool waitFor(std::size_t n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return units.size() >= n; });
    }
};

// The frame number picks the picture and also the timestamp, at 30 frames per second.
webrtc::VideoFrame screenFrame(const SyntheticScreen& screen, int n) {
    return testing::nativeFrame(screen.frame(n), n, 30);
}

// SEI messages of payload type 5 carrying our identifier, per access unit, as ffmpeg's
// trace_headers reports them (the identifier's first byte is 'M' = 77).
std::vector<int> markersPerAccessUnit(const std::string& path, const std::string& format) {
    // The trace log level is what makes trace_headers print its fields, and they go to stderr,
    // hence 2>&1. With -c:v copy nothing is re-encoded, so the headers are those of the file.
    const std::string text = runCommand("ffmpeg -hide_banner -v trace -f " + format + " -i '" + path +
                                        "' -c:v copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<int> counts;
    std::istringstream lines(text);
    std::string line;
    // True from an SEI header of type 5 until its identifier has been counted or another payload
    // type is read.
    bool inUserData = false;
    while (std::getline(lines, line)) {
        // Either line opens a new entry, so the markers that follow are counted for that unit.
        if (line.find("Access Unit") != std::string::npos || line.find("Packet: ") != std::string::npos) {
            counts.push_back(0);
        }
        // The value has to end the line: "= 5" matches, while "= 15" or "= 50" does not.
        if (line.find("last_payload_type_byte") != std::string::npos) {
            inUserData = line.rfind("= 5") == line.size() - 3;
        }
        // Other user data of type 5 starts with another identifier byte and is passed over.
        if (inUserData && line.find("uuid_iso_iec_11578[0]") != std::string::npos &&
            line.rfind("= 77") == line.size() - 4) {
            // A marker reported before the first unit line would otherwise reach back() on an
            // empty vector.
            if (counts.empty()) counts.push_back(0);
            ++counts.back();
            inUserData = false;
        }
    }
    return counts;
}

// The format string serves both as ffmpeg's input format and as the file extension; hevc tells the
// marker reader which syntax to parse.
struct CodecCase {
    const char* name;
    std::shared_ptr<OwnedVideoConfiguration> configuration;
    const char* format;
    bool hevc;
};

// Runs the same checks for both codecs. The tag is first read from the units in memory and then
// looked for in the written file by ffmpeg, so the marker syntax is not judged by our own reader
// alone.
TEST(OwnedEncoderIntegration, TaggedStreamsDecodeAndCarryOneMarkerPerAccessUnit) {
    const std::vector<CodecCase> cases = {
        {"h264", std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::high, 31), "h264", false},
        {"hevc",
         std::make_shared<OwnedHEVCConfiguration>(*OwnedHEVCConfiguration::fromParameters(
             {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "120"}, {"tx-mode", "SRST"}})),
         "hevc", true},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto feedback = VideoFeedbackContext::make();
        // Just the first flag is on, so frames are tagged without long-term references, refinement
        // or timing. The last two numbers are the epochs that the tags refer to.
        feedback->configure(true, false, false, false, 2, 5);
        OwnedEncoderDependencies deps;
        deps.inFlightLimit = [] { return std::nullopt; };
        OwnedEncoder encoder(c.configuration, std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{}, feedback, nullptr, deps);
        Sink sink;
        encoder.setCallback(sink.callback());
        ASSERT_EQ(encoder.startEncode(settings(kWidth, kHeight, 1500), 1), 0);
        const SyntheticScreen screen(kWidth, kHeight);
        // Each frame goes in once the one before came out, as a live stream paces them: the
        // in-flight gate retires a frame pending over 100 ms, which a busy machine would reach
        // with frames pushed back to back, and the count of units would depend on the load.
        for (int n = 0; n < kFrames; ++n) {
            // The first frame asks for a key frame so that the file can be decoded from its
            // beginning.
            ASSERT_EQ(encoder.encode(screenFrame(screen, n),
                                     {n == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta}),
                      0);
            ASSERT_TRUE(sink.waitFor(static_cast<std::size_t>(n) + 1)) << "frame " << n;
        }
        Bytes stream;
        std::set<std::string> nonces;
        // A single unit without a readable tag ends the test here, before ffmpeg is run.
        for (const Bytes& unit : sink.units) {
            const auto tag = H26xVideoMarker::read(unit, c.hevc);
            ASSERT_TRUE(tag);
            EXPECT_EQ(tag->generation, feedback->generation());
            nonces.insert(tag->nonce);
            stream.insert(stream.end(), unit.begin(), unit.end());
        }
        // A set drops duplicates, so 20 entries mean that no two frames shared a nonce.
        EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kFrames));
        const std::string path = scratchPath(std::string("owned.") + c.format);
        writeFile(path, stream);
        // Comparing with twenty ones catches a missing marker, a doubled one and a wrong number of
        // access units at once.
        EXPECT_EQ(markersPerAccessUnit(path, c.format), std::vector<int>(kFrames, 1));
        int status = -1;
        // At this log level ffmpeg prints errors only. The empty output is checked besides the
        // exit status, because ffmpeg can report a damaged frame and still exit with 0.
        const std::string errors = runCommand("ffmpeg -hide_banner -v error -f " + std::string(c.format) + " -i '" +
                                                  path + "' -f null - 2>&1",
                                              &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");
    }
}

// The stream signals the frame rate it is encoded at and the negotiated level, and its rate
// control counts each frame as lasting 1/fps: every second stays within twice the target.
TEST(OwnedEncoderIntegration, StreamCarriesItsFrameRateAndLevelAndKeepsItsRate) {
    // In kbit per second. The settings helper doubles it for the maximum bitrate, giving 600.
    constexpr std::uint32_t kKbps = 300;
    constexpr int kSeconds = 4;
    // The same target at three frame rates: an encoder that budgeted for a fixed rate of 30 would
    // be off by about a factor of two at 15 and at 60.
    for (const int fps : {15, 30, 60}) {
        SCOPED_TRACE(fps);
        // Without the quality ceiling, which would hold this content above the target.
        OwnedEncoderDependencies deps;
        deps.maximumQPCeiling = [] { return 51; };
        OwnedEncoder encoder(std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::high, 40),
                             std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{}, nullptr, nullptr, deps);
        Sink sink;
        encoder.setCallback(sink.callback());
        ASSERT_EQ(encoder.startEncode(settings(kWidth, kHeight, kKbps, static_cast<std::uint32_t>(fps)), 1), 0);
        const SyntheticScreen screen(kWidth, kHeight);
        // Gives 60, 120 and 240 frames, which is four seconds of stream time however long the
        // encoding takes.
        const int frames = fps * kSeconds;
        for (int n = 0; n < frames; ++n) {
            ASSERT_EQ(encoder.encode(testing::nativeFrame(screen.frame(n), n, fps),
                                     {n == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta}),
                      0);
            ASSERT_TRUE(sink.waitFor(static_cast<std::size_t>(n) + 1)) << "frame " << n;  // one frame in flight
        }
        Bytes stream;
        std::vector<double> kbitPerSecond(kSeconds, 0);
        for (std::size_t n = 0; n < sink.units.size(); ++n) {
            stream.insert(stream.end(), sink.units[n].begin(), sink.units[n].end());
            // Unit n belongs to second n / fps: at 15 frames per second, units 0 to 14 fall into
            // second 0 and unit 59 into second 3. The index stays in range as long as a frame
            // yields one unit.
            kbitPerSecond[n / static_cast<std::size_t>(fps)] += static_cast<double>(sink.units[n].size()) * 8 / 1000;
        }
        const std::string path = scratchPath("owned-rate-" + std::to_string(fps) + ".h264");
        writeFile(path, stream);
        const auto fields = testing::probeStream(path, "h264");
        // ffprobe writes the rate as a fraction, such as "15/1".
        EXPECT_EQ(fields.at("r_frame_rate"), std::to_string(fps) + "/1");
        EXPECT_EQ(fields.at("level"), "40");
        double steady = 0;
        for (int second = 0; second < kSeconds; ++second) {
            // The limit is 600 kbit, and it holds for second 0 too, which contains the opening key
            // frame.
            EXPECT_LE(kbitPerSecond[static_cast<std::size_t>(second)], 2.0 * kKbps) << "second " << second;
            // Averages seconds 1 to 3. Second 0 is left out because its key frame would distort
            // the steady rate.
            if (second > 0) steady += kbitPerSecond[static_cast<std::size_t>(second)] / (kSeconds - 1);
        }
        // Together the two bounds ask for a steady rate between 180 and 390 kbit per second, so an
        // encoder that starves the stream fails as well as one that overshoots.
        EXPECT_GT(steady, 0.6 * kKbps);
        EXPECT_LT(steady, 1.3 * kKbps);
    }
}

// On the x265 session a live rate change reopens the encoder inside the session: the owned
// encoder sees a successful change and goes on encoding with the same session.
TEST(OwnedEncoderIntegration, HevcRateChangeIsAppliedAndTheSessionStays) {
    const auto configuration = std::make_shared<OwnedHEVCConfiguration>(*OwnedHEVCConfiguration::fromParameters(
        {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "120"}, {"tx-mode", "SRST"}}));
    OwnedEncoderDependencies deps;
    deps.inFlightLimit = [] { return std::nullopt; };
    OwnedEncoder encoder(configuration, std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{},
                           nullptr, nullptr, deps);
    Sink sink;
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settings(kWidth, kHeight, 1500), 1), 0);
    const SyntheticScreen screen(kWidth, kHeight);
    // These four are pushed without waiting in between; the wait after the loop puts the rate
    // change after their output.
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(encoder.encode(screenFrame(screen, n), {n == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                                 : webrtc::VideoFrameType::kVideoFrameDelta}),
                  0);
    }
    ASSERT_TRUE(sink.waitFor(4));
    // The frame rate of 0 means that just the bitrate changes, from 1500 to 4000.
    EXPECT_EQ(encoder.setBitrate(4000, 0), 0);
    EXPECT_EQ(encoder.lastStatus(), CompressionStatus::noErr);
    // Asks for delta frames throughout, so the test does not itself request a key frame after the
    // change. Eight units in total show that the encoder went on delivering.
    for (int n = 4; n < 8; ++n) {
        ASSERT_EQ(encoder.encode(screenFrame(screen, n), {webrtc::VideoFrameType::kVideoFrameDelta}), 0);
    }
    ASSERT_TRUE(sink.waitFor(8));
}

// An owned encoder whose session starts failing mid-stream: the resilient encoder switches
// to the compatibility encoder with a key frame and the joined stream still decodes.
TEST(OwnedEncoderIntegration, MidStreamFailureSwitchesToTheCompatibilityEncoder) {
    // Wraps the system's session factory so that a working session can be made to fail at a chosen
    // frame.
    struct FailingFactory final : CompressionSessionFactory {
        std::atomic<bool> fail{false};
        struct Session final : CompressionSession {
            std::unique_ptr<CompressionSession> inner;
            // Points at the factory's flag, so setting it once reaches sessions that already
            // exist. The factory is declared before the encoder and therefore outlives the
            // sessions made through it.
            std::atomic<bool>* fail;
            std::optional<PropertyCatalog> supportedProperties() override { return inner->supportedProperties(); }
            OSStatus setProperty(const std::string& k, const PropertyValue& v) override { return inner->setProperty(k, v); }
            OSStatus copyProperty(const std::string& k, std::optional<PropertyValue>& v) override {
                return inner->copyProperty(k, v);
            }
            OSStatus prepareToEncodeFrames() override { return inner->prepareToEncodeFrames(); }
            OSStatus encodeFrame(std::shared_ptr<const PixelBuffer> f, std::int64_t pts, std::int64_t d,
                                 const FrameEncodeOptions& o, EncodeOutputHandler h) override {
                // Fails at submission and leaves the output handler uncalled, so the owned encoder
                // learns of it from the return value.
                if (*fail) return CompressionStatus::videoEncoderMalfunction;
                return inner->encodeFrame(std::move(f), pts, d, o, std::move(h));
            }
            void invalidate() override { inner->invalidate(); }
        };
        CompressionSessionCreation create(const EncoderSpecification& s, int w, int h, VideoCodecType c,
                                          const SourceImageBufferAttributes& a) override {
            auto created = CompressionSessionFactory::system().create(s, w, h, c, a);
            // A failed creation is handed back as it is, with its status and no session to wrap.
            if (created.session) {
                auto wrapped = std::make_unique<Session>();
                wrapped->inner = std::move(created.session);
                wrapped->fail = &fail;
                created.session = std::move(wrapped);
            }
            return created;
        }
    } factory;

    // Constrained baseline at level 3.1, the same as 42e01f for the fallback below (0x42 is 66,
    // baseline, and 0x1f is 31). Both halves of the joined stream thus stay within one negotiated
    // profile.
    const OwnedEncoderConfiguration configuration(OwnedEncoderConfiguration::Profile::constrainedBaseline, 31);
    auto counters = std::make_shared<StreamCounters>(false);
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, false, false, false, 1, 1);
    OwnedEncoderDependencies deps;
    deps.factory = &factory;
    deps.inFlightLimit = [] { return std::nullopt; };
    auto owned = std::make_unique<OwnedEncoder>(std::make_shared<OwnedEncoderConfiguration>(configuration), counters,
                                                  std::weak_ptr<HostFrameTimingLog>{}, feedback, nullptr, deps);
    cricket::VideoCodec codec("H264");
    codec.SetParam("profile-level-id", "42e01f");
    codec.SetParam("packetization-mode", "1");
    auto fallback = DesktopH264Encoder::make(codec, counters, std::weak_ptr<HostFrameTimingLog>{}, [] { return DesktopEncoderTuning{}; });
    ASSERT_TRUE(fallback);
    ResilientEncoder encoder(std::move(owned), std::move(fallback), configuration.maximumKbps(), counters, nullptr);
    Sink sink;
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settings(kWidth, kHeight, 1500), 1), 0);
    const SyntheticScreen screen(kWidth, kHeight);
    for (int n = 0; n < kFrames; ++n) {
        // Set before frame 10 is submitted, so that very frame is the first one refused.
        if (n == kFrames / 2) factory.fail = true;
        // Returns 0 at the failing frame too: the switch is not reported to the caller as an
        // error.
        EXPECT_EQ(encoder.encode(screenFrame(screen, n),
                                 {n == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta}),
                  0);
        // From the middle frame on the owned encoder must be out of use, and it must not come
        // back.
        if (n >= kFrames / 2) {
            EXPECT_FALSE(encoder.usingOwned());
        } else {
            // One frame in flight while the owned session runs: its in-flight gate would drop
            // frames pushed faster than a loaded machine encodes them, and the switch must
            // come exactly at the middle frame.
            ASSERT_TRUE(sink.waitFor(static_cast<std::size_t>(n) + 1)) << "frame " << n;
        }
    }
    // The compatibility encoder may skip frames for its rate on a slow machine; the switch
    // needs only its first one, the key frame.
    ASSERT_TRUE(sink.waitFor(kFrames / 2 + 1));
    Bytes stream;
    std::size_t tagged = 0;
    for (const Bytes& unit : sink.units) {
        // Just the owned encoder tags its images here, so the tags count its units: frames 0 to 9,
        // ten in all.
        tagged += H26xVideoMarker::read(unit, false) ? 1 : 0;
        stream.insert(stream.end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(tagged, static_cast<std::size_t>(kFrames / 2));
    const std::string path = scratchPath("switched.h264");
    writeFile(path, stream);
    int status = -1;
    const std::string errors = runCommand("ffmpeg -hide_banner -v error -f h264 -i '" + path + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    const auto keys = testing::probeKeyFrames(path, "h264");
    // Guards the index below: entry 10 exists only if at least 11 frames were found.
    ASSERT_GT(keys.size(), static_cast<std::size_t>(kFrames / 2));
    EXPECT_TRUE(keys[kFrames / 2]);  // the first compatibility frame is a key frame
}

// The long-term-reference loop on the software H.264 session: the encoder's tokens reach the
// tags, an acknowledgement goes back through the feedback context, and a key-frame request is
// then answered by a refresh from the acknowledged frame instead of a key frame. ffmpeg decodes
// the stream without complaint.
TEST(OwnedEncoderIntegration, AcknowledgedLongTermReferenceAnswersAKeyFrameRequest) {
    auto feedback = VideoFeedbackContext::make();
    // The second flag, off in the other tests here, turns long-term references on.
    feedback->configure(true, true, false, false, 2, 5);
    OwnedEncoderDependencies deps;
    deps.inFlightLimit = [] { return std::nullopt; };
    OwnedEncoder encoder(std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::constrainedHigh, 52),
                         std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{}, feedback, nullptr, deps);
    Sink sink;
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settings(kWidth, kHeight, 1500), 1), 0);
    const SyntheticScreen screen(kWidth, kHeight);
    // The low five bits of the first byte are the H.264 NAL unit type, and 5 is a slice of an IDR
    // picture: 0x65 gives 5, 0x41 gives 1. A unit that cannot be split counts as no key frame.
    const auto isKey = [](const Bytes& unit) {
        const auto nals = H26xAnnexB::split(unit);
        return nals && std::any_of(nals->begin(), nals->end(), [](const Bytes& n) { return (n[0] & 0x1F) == 5; });
    };
    // One entry per frame, so the index is the frame number.
    std::vector<VideoFrameTag> tags;
    for (int n = 0; n < kFrames; ++n) {
        auto type = webrtc::VideoFrameType::kVideoFrameDelta;
        // Frame 0 starts the stream. Frame 19 is the request that should be answered by a refresh.
        if (n == 0 || n == kFrames - 1) type = webrtc::VideoFrameType::kVideoFrameKey;
        if (n == kFrames - 1) {
            // The viewer acknowledges the second tagged frame before the key-frame request.
            const VideoFrameTag& last = tags[8];
            ASSERT_TRUE(last.ltrToken);
            // Generation, nonce, token and scope epoch are copied from the tag, as a viewer would
            // echo them. The 2 is the first of the two epochs configured above.
            feedback->receive(VideoFeedback{1, VideoFeedback::Operation::ltrAck, last.generation, last.nonce,
                                            last.ltrToken, last.scopeEpoch},
                              2, Clock::system().uptimeSeconds());
        }
        ASSERT_EQ(encoder.encode(screenFrame(screen, n), {type}), 0);
        ASSERT_TRUE(sink.waitFor(static_cast<std::size_t>(n) + 1)) << "frame " << n;
        // Waiting for unit n + 1 before reading makes back() the unit of this frame.
        const auto tag = H26xVideoMarker::read(sink.units.back(), false);
        ASSERT_TRUE(tag);
        tags.push_back(*tag);
    }
    std::vector<int> tokened;
    for (int n = 0; n < kFrames; ++n) {
        if (tags[static_cast<std::size_t>(n)].ltrToken) {
            tokened.push_back(n);
        }
    }
    // A token every eighth frame. This is also why entry 8 is the second frame that can be
    // acknowledged.
    EXPECT_EQ(tokened, (std::vector<int>{0, 8, 16}));
    EXPECT_TRUE(isKey(sink.units.front()));
    // The last frame was requested as a key frame, yet it must contain no IDR slice. The clean
    // decode below shows that the refresh refers to a frame the decoder still holds.
    EXPECT_FALSE(isKey(sink.units.back()));
    Bytes stream;
    for (const Bytes& unit : sink.units) stream.insert(stream.end(), unit.begin(), unit.end());
    const std::string path = scratchPath("owned-ltr.h264");
    writeFile(path, stream);
    int status = -1;
    EXPECT_EQ(runCommand("ffmpeg -hide_banner -v error -f h264 -i '" + path + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morlane
