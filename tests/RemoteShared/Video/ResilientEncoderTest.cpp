/*
 * Drives ResilientEncoder through scripted inner encoders to check how it clamps rates, moves from
 * the owned encoder to the fallback and reports failures. The fixture keeps raw pointers to the
 * inner encoders, so a test sets their result codes, encodes through the wrapper and then reads
 * what each inner encoder logged. Output and failure callbacks are treated as asynchronous: they
 * write shared fields under a lock, and tests wait on a condition variable. The last test uses a
 * real OwnedEncoder on a fake compression session, where the failure arrives through a completion.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "OwnedEncoderSupport.hpp"
#include "RemoteShared/Video/ResilientEncoder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::nativeFrame;
using testing::plainPicture;
using testing::settings;

// An inner encoder whose results the test scripts; it records what it was asked.
struct ScriptedEncoder final : RtcVideoEncoder {
    // Rate changes go into rates alone, so calls.back() names the last start, encode or release
    // even when the rate was changed after it.
    struct Log {
        std::vector<std::string> calls;
        std::vector<std::vector<webrtc::VideoFrameType>> frameTypes;
        std::vector<RtcVideoEncoderSettings> starts;
        std::vector<std::uint32_t> rates;
    };
    std::string name;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    // Zero means success. The results are read at call time, so a test can change one between two
    // frames.
    int startResult = 0;
    int encodeResult = 0;
    int rateResult = 0;
    RtcEncodedImageCallback callback;

    explicit ScriptedEncoder(std::string n) : name(std::move(n)) {}
    void setCallback(RtcEncodedImageCallback c) override { callback = std::move(c); }
    int startEncode(std::shared_ptr<RtcVideoEncoderSettings> s, int) override {
        log->calls.push_back("start");
        // Logs a copy of the settings, so later changes through the shared pointer do not alter
        // what was recorded.
        log->starts.push_back(*s);
        return startResult;
    }
    int encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>& types) override {
        log->calls.push_back("encode");
        log->frameTypes.push_back(types);
        // Delivery happens inside encode and only on success, so whatever reaches the output came
        // from an encoder that accepted the frame.
        if (encodeResult == 0 && callback) {
            webrtc::EncodedImage image;
            const std::uint8_t byte = 1;
            image.SetEncodedData(webrtc::EncodedImageBuffer::Create(&byte, 1));
            // The type asked for becomes the type delivered, which makes a forced key frame
            // visible at the output.
            image._frameType = types.at(0);
            callback(image, webrtc::CodecSpecificInfo{});
        }
        return encodeResult;
    }
    int setBitrate(std::uint32_t kbps, std::uint32_t) override {
        log->rates.push_back(kbps);
        return rateResult;
    }
    int releaseEncoder() override {
        log->calls.push_back("release");
        return 0;
    }
    std::string implementationName() const override { return name; }
};

// The wrapper owns the scripted encoders, so owned and fallback are borrowed pointers that hold as
// long as encoder does. The lock guards failures and delivered.
struct Fixture {
    ScriptedEncoder* owned;
    ScriptedEncoder* fallback = nullptr;
    std::unique_ptr<ResilientEncoder> encoder;
    std::mutex lock;
    std::condition_variable changed;
    int failures = 0;
    std::vector<webrtc::VideoFrameType> delivered;

    explicit Fixture(bool h264) {
        auto o = std::make_unique<ScriptedEncoder>("owned");
        // Must be taken before the move below, which leaves o empty.
        owned = o.get();
        std::unique_ptr<ScriptedEncoder> f;
        if (h264) {
            f = std::make_unique<ScriptedEncoder>("fallback");
            fallback = f.get();
        }
        // 8000 is the rate ceiling in kbps. A failure callback is given only when there is no
        // fallback, so failures stays 0 in the H.264 fixture.
        encoder = std::make_unique<ResilientEncoder>(std::move(o), std::move(f), 8000, std::weak_ptr<StreamCounters>{},
                                                       h264 ? std::function<void()>{} : [this] {
                                                           std::lock_guard guard(lock);
                                                           ++failures;
                                                           changed.notify_all();
                                                       });
        encoder->setCallback([this](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
            std::lock_guard guard(lock);
            delivered.push_back(image._frameType);
            changed.notify_all();
            return true;
        });
    }
    int encode(webrtc::VideoFrameType type = webrtc::VideoFrameType::kVideoFrameDelta) {
        // The picture is smaller than the 640 by 360 of the starts, which does not matter because
        // the scripted encoders ignore the frame.
        return encoder->encode(nativeFrame(plainPicture(64, 64), 0), {type});
    }
    template <class P>
    void waitFor(P predicate) {
        std::unique_lock guard(lock);
        // Gives up after five seconds without failing the test, so the caller has to check the
        // condition again afterwards. The predicate runs with the lock held.
        changed.wait_for(guard, std::chrono::seconds(5), predicate);
    }
};

TEST(ResilientEncoder, StartClampsRatesForTheInnerEncoder) {
    Fixture fx(true);
    auto s = settings(640, 360, 0);
    s->maxBitrate = 20'000;
    s->minBitrate = 300;
    ASSERT_EQ(fx.encoder->startEncode(s, 2), 0);
    const auto& started = fx.owned->log->starts.at(0);
    // The start rate rises from 0 to 1 and the maximum falls from 20000 to 8000. The minimum of
    // 300 comes out as 1 as well, no higher than the start rate.
    EXPECT_EQ(started.startBitrate, 1u);
    EXPECT_EQ(started.maxBitrate, 8000u);
    EXPECT_EQ(started.minBitrate, 1u);
    fx.encoder->setBitrate(0, 0);
    EXPECT_EQ(fx.owned->log->rates.back(), 1u);
    fx.encoder->setBitrate(90'000, 0);
    EXPECT_EQ(fx.owned->log->rates.back(), 8000u);
}

TEST(ResilientEncoder, OwnedFailureSwitchesToTheFallbackWithAKeyFrame) {
    Fixture fx(true);
    EXPECT_EQ(fx.encode(), -1);  // before any start: nothing switches
    EXPECT_TRUE(fx.fallback->log->calls.empty());
    ASSERT_EQ(fx.encoder->startEncode(settings(640, 360, 3000), 1), 0);
    EXPECT_EQ(fx.encoder->implementationName(), "owned");
    EXPECT_EQ(fx.encode(), 0);
    fx.owned->encodeResult = -1;
    fx.encoder->setBitrate(2500, 24);
    // The frame the owned encoder refuses is encoded by the fallback within the same call, so the
    // caller sees success. The delta frame asked for becomes a key frame, since the new encoder
    // has no earlier picture to predict from.
    EXPECT_EQ(fx.encode(), 0);
    EXPECT_EQ(fx.owned->log->calls.back(), "release");
    ASSERT_EQ(fx.fallback->log->starts.size(), 1u);
    EXPECT_EQ(fx.fallback->log->starts[0].startBitrate, 2500u);  // the latest rate
    EXPECT_EQ(fx.fallback->log->starts[0].maxFramerate, 24u);
    EXPECT_EQ(fx.fallback->log->frameTypes.at(0), (std::vector{webrtc::VideoFrameType::kVideoFrameKey}));
    EXPECT_EQ(fx.encoder->implementationName(), "fallback");
    EXPECT_FALSE(fx.encoder->usingOwned());
    // The owned encoder has already delivered a frame, so the wait looks at the newest type rather
    // than the first.
    fx.waitFor([&] { return !fx.delivered.empty() && fx.delivered.back() == webrtc::VideoFrameType::kVideoFrameKey; });
    ASSERT_FALSE(fx.delivered.empty());
    EXPECT_EQ(fx.delivered.back(), webrtc::VideoFrameType::kVideoFrameKey);
    // A new start tries the owned encoder again.
    fx.owned->encodeResult = 0;
    ASSERT_EQ(fx.encoder->startEncode(settings(640, 360), 1), 0);
    EXPECT_TRUE(fx.encoder->usingOwned());
}

TEST(ResilientEncoder, FallbackThatCannotStartStallsUntilTheNextStart) {
    Fixture fx(true);
    ASSERT_EQ(fx.encoder->startEncode(settings(640, 360), 1), 0);
    fx.owned->encodeResult = -1;
    fx.fallback->startResult = -1;
    EXPECT_EQ(fx.encode(), -1);
    EXPECT_EQ(fx.encode(), -1);
    EXPECT_EQ(fx.fallback->log->starts.size(), 2u);  // every frame retries the switch
    // With both encoders down nothing is active, until startEncode begins with the owned encoder
    // again.
    EXPECT_FALSE(fx.encoder->active());
    fx.owned->encodeResult = 0;
    ASSERT_EQ(fx.encoder->startEncode(settings(640, 360), 1), 0);
    EXPECT_EQ(fx.encoder->implementationName(), "owned");
    // And an owned start failure goes straight to the fallback.
    fx.owned->startResult = -1;
    fx.fallback->startResult = 0;
    ASSERT_EQ(fx.encoder->startEncode(settings(640, 360), 1), 0);
    EXPECT_EQ(fx.encoder->implementationName(), "fallback");
    EXPECT_EQ(fx.encoder->releaseEncoder(), 0);
    // After a release a frame does not bring the fallback back, and the name is the wrapper's own
    // instead of an inner encoder's.
    EXPECT_EQ(fx.encode(), -1);
    EXPECT_EQ(fx.encoder->implementationName(), "Morlane owned VT with codec-compatible fallback");
}

TEST(ResilientEncoder, HEVCFailuresReportOnce) {
    Fixture fx(false);
    fx.owned->startResult = -1;
    EXPECT_EQ(fx.encoder->startEncode(settings(640, 360), 1), -1);
    fx.owned->startResult = 0;
    ASSERT_EQ(fx.encoder->startEncode(settings(640, 360), 1), 0);
    fx.owned->encodeResult = -1;
    EXPECT_EQ(fx.encode(), -1);
    EXPECT_EQ(fx.encode(), -1);  // no active encoder any more
    fx.waitFor([&] { return fx.failures > 0; });
    std::lock_guard guard(fx.lock);
    // A failed start, a failed frame and a frame with no encoder left add up to a single report.
    EXPECT_EQ(fx.failures, 1);
}

TEST(ResilientEncoder, OwnedFatalFailureReportsOnceWithoutAFallback) {
    testing::OwnedFixture fx;
    auto owned = fx.make(std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::high, 31));
    OwnedEncoder* raw = owned.get();
    // Declared before the encoder, so they outlive it and the callback that refers to them.
    std::mutex lock;
    std::condition_variable changed;
    int failures = 0;
    ResilientEncoder encoder(std::move(owned), nullptr, 8000, fx.counters, [&] {
        std::lock_guard guard(lock);
        ++failures;
        changed.notify_all();
    }, raw);
    encoder.setCallback([](const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo&) { return true; });
    ASSERT_EQ(encoder.startEncode(settings(640, 360), 1), 0);
    encoder.encode(nativeFrame(plainPicture(640, 360), 0), {webrtc::VideoFrameType::kVideoFrameDelta});
    // The order matters: the error arrives with the first frame's completion, the flush follows,
    // and the next encode is the one expected to return -1.
    FakeCompressionSession::completeOldest(fx.session(), -12911, 0, std::nullopt);
    raw->flush();
    EXPECT_EQ(encoder.encode(nativeFrame(plainPicture(640, 360), 1), {webrtc::VideoFrameType::kVideoFrameDelta}), -1);
    std::unique_lock guard(lock);
    // The wait releases the lock while it sleeps, so a report that comes late can still take it.
    changed.wait_for(guard, std::chrono::seconds(5), [&] { return failures > 0; });
    EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace morlane
