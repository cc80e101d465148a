// The HEVC decoder's own rules over a scripted decompression session: refusals, session
// rebuilds, damage recovery, fatal failures and newest-frame delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <thread>

#include "RemoteShared/Video/CodecProbeFixtures.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Each submitted sample completes at once with the next scripted result (default: a picture of
// the format's size in `layout`), unless the test holds results back.
class ScriptedSessions final : public DecompressionSessionFactory {
public:
    // The defaults mean success with a picture. With a failing status the picture flag has no
    // effect, because decodeFrame then passes a null image.
    struct Result {
        OSStatus status = CompressionStatus::noErr;
        bool picture = true;
    };
    std::mutex lock;
    std::deque<Result> results;
    OSStatus createStatus = CompressionStatus::noErr;
    PixelFormat layout = PixelFormat::nv12;
    int created = 0;
    // While set, completions queue up in held in the order of submission instead of running inside
    // decodeFrame.
    bool hold = false;
    std::vector<std::function<void()>> held;

    class Session final : public DecompressionSession {
    public:
        // The session keeps a plain reference to its factory, so the factory must outlive it;
        // Fixture ensures this by declaring sessions before the decoder.
        Session(ScriptedSessions& owner, VideoFormatDescription format) : owner_(owner), format_(std::move(format)) {}
        OSStatus decodeFrame(std::vector<std::uint8_t>, std::int64_t, bool, DecodeOutputHandler handler) override {
            Result r;
            {
                std::lock_guard guard(owner_.lock);
                // The scripted result is taken at submission, not at completion, so holding
                // completions back does not change which sample gets which result.
                if (!owner_.results.empty()) {
                    r = owner_.results.front();
                    owner_.results.pop_front();
                }
            }
            auto image = r.picture && r.status == CompressionStatus::noErr
                             ? PixelBuffer::make(format_.width, format_.height, owner_.layout)
                             : nullptr;
            // Everything is captured by value and nothing refers to the session, so a held
            // completion can still run after its session was replaced. The rebuild test depends on
            // this.
            auto complete = [handler, r, image] { handler(r.status, 0, image); };
            std::lock_guard guard(owner_.lock);
            if (owner_.hold) {
                owner_.held.push_back(complete);
            } else {
                // The handler runs here with the factory's lock held, so it must not call create()
                // or script() on this thread.
                complete();
            }
            // Submission itself succeeds even when a failure is scripted; the failure arrives
            // through the handler. That is why the tests see kVideoCodecOk for the failing unit
            // and the consequence on the next call.
            return CompressionStatus::noErr;
        }
        // Returns at once even while completions are held, since only the test can release them
        // and it could be the one waiting.
        void waitForAsynchronousFrames() override {}
        bool usingHardwareAcceleratedVideoDecoder() const override { return false; }
        void invalidate() override {}

    private:
        ScriptedSessions& owner_;
        VideoFormatDescription format_;
    };

    DecompressionSessionCreation create(const VideoFormatDescription& format, std::optional<PixelFormat>) override {
        std::lock_guard guard(lock);
        // Counts attempts, so a creation refused through createStatus is included. The requested
        // pixel format is ignored; layout decides what pictures look like.
        ++created;
        if (createStatus != CompressionStatus::noErr) return {createStatus, nullptr};
        return {CompressionStatus::noErr, std::make_unique<Session>(*this, format)};
    }
    bool decodeSupported(VideoCodecType) const override { return true; }
    // Appends to results not yet used, one per submitted sample, so it has to be called before the
    // decode it is meant for.
    void script(std::initializer_list<Result> list) {
        std::lock_guard guard(lock);
        results.insert(results.end(), list);
    }
    // Runs the oldest held completion; false when none is held.
    bool releaseOne() {
        std::function<void()> first;
        {
            std::lock_guard guard(lock);
            if (held.empty()) return false;
            first = std::move(held.front());
            held.erase(held.begin());
        }
        // Runs after the lock is released, so the handler may come back to the factory. Holding
        // stays on, unlike in releaseHeld().
        first();
        return true;
    }
    void releaseHeld() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard guard(lock);
            // The queue is emptied and holding is switched off under one lock, so no later sample
            // can be left behind in held.
            now.swap(held);
            hold = false;
        }
        for (auto& f : now) f();
    }
};

Bytes unit(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// Puts a four-byte start code before each unit and escapes nothing, so the units must already
// contain their emulation prevention bytes.
Bytes annexB(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const auto& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// VPS, SPS, PPS of the 3840x2160 probe frame (Main, High tier, level 5.1).
std::vector<Bytes> mainSets() {
    const auto frame = CodecProbeFixtures::inflate(CodecProbeFixtures::hevcMain, CodecProbeFixtures::hevcMainSize);
    const auto nals = H26xAnnexB::split(*frame);
    // Relies on the probe frame starting with these three units in this order; tests replace or
    // omit them by index.
    return {(*nals)[0], (*nals)[1], (*nals)[2]};
}

// Another Main stream's SPS and PPS (64x64).
const Bytes kOtherSPS = *hexDecode("42010101600000030090000003000003001ea0208105964a924caf016808000003000800000300f040");
const Bytes kSlice = unit({0x02, 0x01, 0xd0, 0x2e, 0x10});  // TRAIL_R
const Bytes kIDR = unit({0x28, 0x01, 0xaf, 0x08, 0x60});    // IDR_N_LP

// The key flag sets only the declared frame type and is independent of the NAL units in bytes.
webrtc::EncodedImage image(const Bytes& bytes, bool key = false, std::int64_t captureMs = 1000, std::uint32_t rtp = 90) {
    webrtc::EncodedImage i;
    i.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
    i.SetTimestamp(rtp);
    i.capture_time_ms_ = captureMs;
    i._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    return i;
}

// The decoder is the last member and so is destroyed first, while the mutex, counters and sessions
// its callbacks use still exist.
struct Fixture {
    ScriptedSessions sessions;
    std::atomic<double> clockMs{0};
    std::atomic<int> failures{0};
    std::mutex lock;
    std::condition_variable reported;
    std::vector<std::uint32_t> delivered;
    std::atomic<int> deliveriesStarted{0};
    std::unique_ptr<OwnedHEVCDecoder> decoder;

    explicit Fixture(int profile = 1, bool recovery = true) {
        decoder = std::make_unique<OwnedHEVCDecoder>(
            OwnedHEVCConfiguration(153, 1, static_cast<std::uint8_t>(profile)), std::weak_ptr<PhoneFrameTimingLog>{},
            [this] {
                // The lock is needed although failures is atomic: without it the change and its
                // notification could fall between a waiter's check and its sleep, and be missed.
                std::lock_guard guard(lock);
                ++failures;
                reported.notify_all();
            },
            recovery, [this] { return clockMs.load(); }, &sessions);
        decoder->setCallback([this](const webrtc::VideoFrame& f) {
            // Counted before the lock is taken, so a test that holds the lock can see that a
            // delivery has begun and is blocked.
            ++deliveriesStarted;
            std::lock_guard guard(lock);
            delivered.push_back(f.timestamp());
        });
    }
    // Flushes after each unit but returns the code decode() gave, so the effects of this unit's
    // result show up in the next call.
    int decode(const Bytes& bytes, bool key = false, std::uint32_t rtp = 90) {
        const int r = decoder->decode(image(bytes, key, 1000, rtp), false, 0);
        decoder->flush();
        return r;
    }
    Bytes keyFrame() {
        auto sets = mainSets();
        sets.push_back(kIDR);
        return annexB(sets);
    }
};

TEST(OwnedHEVCDecoder, RefusesWhatItCannotDecode) {
    Fixture f;
    EXPECT_EQ(f.decode(f.keyFrame(), true), kVideoCodecError) << "before startDecode";
    EXPECT_EQ(f.sessions.created, 0);
    f.decoder->startDecode(1);
    struct Case {
        const char* what;
        webrtc::EncodedImage image;
    };
    auto sets = mainSets();
    // All cases share one started decoder. The only one that leaves a session behind comes last,
    // so the missing VPS is tried before any session exists.
    const std::vector<Case> cases = {
        {"capture time 10^12 ms", image(f.keyFrame(), true, 1'000'000'000'000LL)},
        {"negative capture time -10^12 ms", image(f.keyFrame(), true, -1'000'000'000'000LL)},
        {"not Annex-B", image(unit({0x40, 0x01, 0x0c}))},
        {"forbidden bit", image(annexB({unit({0x82, 0x01, 0x00})}))},
        {"layer id not 0", image(annexB({unit({0x02, 0x09, 0x00})}))},
        {"temporal id plus 1 is 0", image(annexB({unit({0x02, 0x00, 0x00})}))},
        {"no VPS", image(annexB({sets[1], sets[2], kIDR}), true)},
        {"parameter sets only", image(annexB(sets), true)},
    };
    for (const auto& c : cases) EXPECT_EQ(f.decoder->decode(c.image, false, 0), kVideoCodecError) << c.what;
    EXPECT_EQ(f.sessions.created, 1) << "parameter sets alone configure the session";
    EXPECT_EQ(f.decode(f.keyFrame(), true), kVideoCodecOk);
    f.decoder->release();
    EXPECT_EQ(f.decode(annexB({kSlice})), kVideoCodecError) << "after release";
    EXPECT_EQ(f.failures, 0);
}

TEST(OwnedHEVCDecoder, RebuildsOnlyForChangedParameterSets) {
    Fixture f;
    f.decoder->startDecode(1);
    ASSERT_EQ(f.decode(f.keyFrame(), true, 1), kVideoCodecOk);
    const Uuid first = f.decoder->generation();
    ASSERT_EQ(f.decode(f.keyFrame(), true, 2), kVideoCodecOk);
    EXPECT_EQ(f.decoder->generation(), first);
    EXPECT_EQ(f.sessions.created, 1);

    // A result of the old session still in flight when the SPS changes is not delivered.
    f.sessions.hold = true;
    // Frame 3 stays held in the first session, and frame 4 below is held in the second. Releasing
    // both later runs the stale result first.
    ASSERT_EQ(f.decode(annexB({kSlice}), false, 3), kVideoCodecOk);
    auto sets = mainSets();
    ASSERT_EQ(f.decode(annexB({sets[0], kOtherSPS, sets[2], kIDR}), true, 4), kVideoCodecOk);
    EXPECT_NE(f.decoder->generation(), first);
    EXPECT_EQ(f.sessions.created, 2);
    f.sessions.releaseHeld();
    // Flush comes before the lock, because the delivery callback needs the same mutex and could
    // not finish otherwise.
    f.decoder->flush();
    std::lock_guard guard(f.lock);
    EXPECT_EQ(f.delivered, (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST(OwnedHEVCDecoder, DamageAsksForKeyFramesAtMostEvery500ms) {
    for (bool recovery : {true, false}) {
        Fixture f(1, recovery);
        f.decoder->startDecode(1);
        ASSERT_EQ(f.decode(f.keyFrame(), true), kVideoCodecOk);
        // Only one result is scripted, so the slices after the damaged one yield pictures again;
        // those pictures do not end the requests.
        f.sessions.script({{DecompressionStatus::badData, false}});
        ASSERT_EQ(f.decode(annexB({kSlice})), kVideoCodecOk);  // its result marks the damage
        std::vector<int> results;
        // The requests come at 10000 and 10600 ms. The calls at 10200 and 10400 fall within 500 ms
        // of the first and return 0, plain success.
        for (double at : {0.0, 200.0, 400.0, 600.0}) {
            f.clockMs = 10000 + at;
            results.push_back(f.decode(annexB({kSlice})));
        }
        const int ask = recovery ? kVideoCodecOkRequestKeyframe : kVideoCodecOk;
        EXPECT_EQ(results, (std::vector<int>{ask, 0, 0, ask})) << recovery;
        // A decoded key frame ends the requests.
        f.decode(f.keyFrame(), true);
        // This is 9400 ms after the last request, so the spacing rule cannot be what keeps the
        // decoder quiet; the decoded key frame is.
        f.clockMs = 20000;
        EXPECT_EQ(f.decode(annexB({kSlice})), kVideoCodecOk);
        EXPECT_EQ(f.failures, 0);
    }
}

TEST(OwnedHEVCDecoder, FatalFailuresCloseTheDecoderAndReportOnce) {
    Fixture f;
    f.decoder->startDecode(1);
    ASSERT_EQ(f.decode(f.keyFrame(), true), kVideoCodecOk);
    f.sessions.script({{DecompressionStatus::malfunction, false}});
    ASSERT_EQ(f.decode(annexB({kSlice})), kVideoCodecOk);
    EXPECT_EQ(f.decode(annexB({kSlice})), kVideoCodecError) << "closed";
    EXPECT_FALSE(f.decoder->hasSession());
    f.decoder->startDecode(1);  // reopens and rebuilds from the stored parameter sets
    f.sessions.script({{DecompressionStatus::malfunction, false}});
    // A bare slice is enough here, as the parameter sets from the first key frame survived the
    // failure.
    ASSERT_EQ(f.decode(annexB({kSlice})), kVideoCodecOk);
    EXPECT_EQ(f.sessions.created, 2);
    std::unique_lock guard(f.lock);
    // The report may arrive later from another thread, hence the wait. The predicate is checked
    // first, so an earlier report is not missed.
    f.reported.wait_for(guard, std::chrono::seconds(5), [&] { return f.failures > 0; });
    // The callback takes this mutex, so it must be free before the decoder is destroyed. Two
    // malfunctions occurred, yet the count read afterwards must be 1.
    guard.unlock();
    f.decoder.reset();  // nothing else is pending once the decoder is gone
    EXPECT_EQ(f.failures, 1);
}

TEST(OwnedHEVCDecoder, FullColourDecoderRefusesAHalfChromaPicture) {
    Fixture f(4);
    f.decoder->startDecode(1);
    const auto frame = CodecProbeFixtures::inflate(CodecProbeFixtures::hevc444, CodecProbeFixtures::hevc444Size);
    f.sessions.layout = PixelFormat::nv12;
    // The unit is accepted because the mismatch shows only in the decoded picture; it is then
    // reported as a failure instead of being delivered.
    ASSERT_EQ(f.decode(*frame, true), kVideoCodecOk);
    std::unique_lock guard(f.lock);
    EXPECT_TRUE(f.reported.wait_for(guard, std::chrono::seconds(5), [&] { return f.failures > 0; }));
    EXPECT_TRUE(f.delivered.empty());
    EXPECT_EQ(f.decoder->implementationName(), "Morlane public VideoToolbox HEVC Main444");
}

TEST(OwnedHEVCDecoder, DeliveryKeepsOnlyTheNewestFrame) {
    Fixture f;
    f.decoder->startDecode(1);
    f.sessions.hold = true;
    // Calls the decoder directly instead of through Fixture::decode, so no flush comes between the
    // three units and all of them stay in flight.
    ASSERT_EQ(f.decoder->decode(image(f.keyFrame(), true, 1000, 1), false, 0), kVideoCodecOk);
    ASSERT_EQ(f.decoder->decode(image(annexB({kSlice}), false, 1000, 2), false, 0), kVideoCodecOk);
    ASSERT_EQ(f.decoder->decode(image(annexB({kSlice}), false, 1000, 3), false, 0), kVideoCodecOk);

    // The first picture's delivery is held inside the callback while the next two come out.
    std::unique_lock guard(f.lock);
    ASSERT_TRUE(f.sessions.releaseOne());
    // Polls for at least 5 seconds in 1 ms sleeps, because the callback raises the counter without
    // notifying anyone.
    for (int i = 0; i < 5000 && f.deliveriesStarted.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(f.deliveriesStarted.load(), 1);
    ASSERT_TRUE(f.sessions.releaseOne());
    ASSERT_TRUE(f.sessions.releaseOne());
    f.decoder->generation();  // the decoder's queue has taken both pictures
    // The first delivery is waiting for this mutex, so flush() could not complete while it is
    // held. Frame 3 has replaced the waiting frame 2 by then, which leaves 1 and 3.
    guard.unlock();
    f.decoder->flush();
    guard.lock();
    EXPECT_EQ(f.delivered, (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace
}  // namespace morlane
