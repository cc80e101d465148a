// The session's audio device: its three guards (consent, capture epoch, bounds) at submission and
// at delivery, and what reaches the engine's transport, with a manual delivery queue and clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Media/SessionAudioDevice.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

// Keeps the shape, capture time and first sample of each delivered buffer, and answers with a
// result the test can choose. Both recording overloads end in the same list, so a test need not
// care which one the device calls. Playout is answered with no data.
class RecordingTransport final : public webrtc::AudioTransport {
public:
    struct Call {
        std::size_t frames;
        std::size_t bytesPerFrame;
        std::size_t channels;
        std::uint32_t rate;
        std::int64_t captureTimeNs;
        std::int16_t firstSample;
    };
    int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame, size_t channels,
                                    uint32_t rate, uint32_t, int32_t, uint32_t, bool, uint32_t& level) override {
        // The shorter overload has no capture time, so -1 is recorded. Such a delivery would then
        // fail the comparisons with real host times.
        return RecordedDataIsAvailable(samples, frames, bytesPerFrame, channels, rate, 0, 0, 0, false, level, -1);
    }
    int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame, size_t channels,
                                    uint32_t rate, uint32_t, int32_t, uint32_t, bool, uint32_t&,
                                    int64_t captureTimeNs) override {
        // Reads one 16-bit sample without a check, so a buffer must hold at least one frame.
        calls.push_back({frames, bytesPerFrame, channels, rate, captureTimeNs, *static_cast<const std::int16_t*>(samples)});
        return result;
    }
    int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*, int64_t*) override {
        out = 0;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

    std::vector<Call> calls;
    // Returned to the device from each call. A negative value plays an engine that refuses the
    // buffer.
    int32_t result = 0;
};

// `bytes` of PCM whose first sample is `first`.
std::vector<std::uint8_t> pcm(std::size_t bytes, std::int16_t first = 1) {
    std::vector<std::uint8_t> data(bytes, 0);
    if (bytes >= 2) {
        // The sample is stored low byte first, so 300 becomes 44 and 1. This mark lets a test tell
        // which packet a delivered buffer began with. Data shorter than two bytes has no room for
        // it and stays zero.
        data[0] = static_cast<std::uint8_t>(first & 0xff);
        data[1] = static_cast<std::uint8_t>((first >> 8) & 0xff);
    }
    return data;
}

// Owns the manual clock, the delivery queue, the transport and the device, so that deliveries
// happen just when a test runs the queue. The members are public because the case tables hold
// lambdas that reach them through a reference to this class, which protected access would not
// allow.
class SessionAudioDeviceTest : public ::testing::Test {
public:
    // The clock is declared before the queue that is built from it, and members are initialised in
    // order of declaration. The device gets plain pointers to both and is declared last, so it is
    // released first.
    SessionAudioDeviceTest() : clock_(std::make_shared<ManualClock>()), queue_(clock_) {
        device_ = SessionAudioDevice::make({&queue_, clock_.get()});
    }
    ~SessionAudioDeviceTest() override {
        // Terminating first and then emptying the queue lets leftover tasks run while the
        // transport, clock and queue still exist.
        device_->Terminate();
        queue_.runUntilIdle();
    }

    // Registered, recording, consenting, with an open epoch: everything a packet needs.
    std::uint64_t ready() {
        device_->RegisterAudioCallback(&transport_);
        device_->Init();
        device_->InitRecording();
        device_->StartRecording();
        // Consent has to come before beginCapture. An epoch opened without consent stays refused
        // even if consent follows, as one of the submission cases shows.
        device_->setConsent(true);
        return device_->beginCapture();
    }
    bool submit(std::size_t bytes, std::uint64_t epoch, std::uint64_t hostTime = 5'000'000) {
        const auto data = pcm(bytes);
        return device_->submitPCM(data, epoch, hostTime);
    }

    std::shared_ptr<ManualClock> clock_;
    ManualExecutor queue_;
    RecordingTransport transport_;
    rtc::scoped_refptr<SessionAudioDevice> device_;
};

TEST_F(SessionAudioDeviceTest, ReportsTheFixedRecordingFormat) {
    // Starts false, so the first true must come from the device. It is still true when playout is
    // asked about, so the later false is a real answer as well.
    bool available = false;
    device_->StereoRecordingIsAvailable(&available);
    EXPECT_TRUE(available);
    device_->RecordingIsAvailable(&available);
    EXPECT_TRUE(available);
    device_->PlayoutIsAvailable(&available);
    EXPECT_FALSE(available);
    EXPECT_FALSE(device_->Playing());
    // Playout is reported as unavailable, yet starting and stopping it still has to flip the flag
    // that Playing returns.
    device_->StartPlayout();
    EXPECT_TRUE(device_->Playing());
    device_->StopPlayout();
    EXPECT_FALSE(device_->Playing());
    EXPECT_FALSE(device_->Recording());
    EXPECT_FALSE(device_->consentEnabled());
}

// Whether a submission is accepted, by what holds at that moment.
TEST_F(SessionAudioDeviceTest, SubmissionGuards) {
    struct Case {
        std::string name;
        std::function<std::uint64_t(SessionAudioDeviceTest&)> arrange;  // returns the epoch to submit with
        // A frame is 4 bytes (two channels of 16 bits) at 48,000 frames a second. Thus 20 ms is
        // 960 frames or 3840 bytes, 3844 is one frame too many, and 6 is a frame and a half.
        std::size_t bytes;
        bool accepted;
    };
    const auto open = [](SessionAudioDeviceTest& t) { return t.ready(); };
    const std::vector<Case> cases = {
        {"20 ms", open, 3840, true},
        {"one frame", open, 4, true},
        {"over 20 ms", open, 3844, false},
        {"not whole frames", open, 6, false},
        {"empty", open, 0, false},
        {"stale epoch", [](SessionAudioDeviceTest& t) { const auto e = t.ready(); t.device_->beginCapture(); return e; }, 1920, false},
        {"epoch ended", [](SessionAudioDeviceTest& t) { const auto e = t.ready(); t.device_->endCapture(e); return e; }, 1920, false},
        {"consent withdrawn", [](SessionAudioDeviceTest& t) { const auto e = t.ready(); t.device_->setConsent(false); return e; }, 1920, false},
        {"consent given back without a new capture",
         [](SessionAudioDeviceTest& t) {
             // Withdrawing consent ends this capture for good. Giving it back does not revive the
             // old epoch; a new beginCapture is needed.
             const auto e = t.ready();
             t.device_->setConsent(false);
             t.device_->setConsent(true);
             return e;
         },
         1920, false},
        {"capture begun before consent",
         [](SessionAudioDeviceTest& t) {
             // Called for its setup; its epoch is dropped, because the one under test is opened
             // while consent is off.
             t.ready();
             t.device_->setConsent(false);
             const auto e = t.device_->beginCapture();
             t.device_->setConsent(true);
             return e;
         },
         1920, false},
        {"recording stopped", [](SessionAudioDeviceTest& t) { const auto e = t.ready(); t.device_->StopRecording(); return e; }, 1920, false},
        {"terminated", [](SessionAudioDeviceTest& t) { const auto e = t.ready(); t.device_->Terminate(); return e; }, 1920, false},
        {"no transport", [](SessionAudioDeviceTest& t) { const auto e = t.ready(); t.device_->RegisterAudioCallback(nullptr); return e; }, 1920, false},
        {"older epoch ended leaves the running one",
         [](SessionAudioDeviceTest& t) {
             // Ending an epoch acts on the running capture only if the numbers match. A late end
             // for the old capture must not stop the new one.
             const auto old = t.ready();
             const auto e = t.device_->beginCapture();
             t.device_->endCapture(old);
             return e;
         },
         1920, true},
    };
    for (const auto& c : cases) {
        // A new device for each row, made before arrange runs, since the lambdas work on device_.
        // Consent, epoch and recording state therefore start afresh.
        device_ = SessionAudioDevice::make({&queue_, clock_.get()});
        const auto epoch = c.arrange(*this);
        EXPECT_EQ(submit(c.bytes, epoch), c.accepted) << c.name;
        // Accepted bytes count as pending from the submission on, and a refused packet must not
        // add to them. After the queue has run the count has to be back at 0, or the space would
        // be lost for later packets.
        EXPECT_EQ(device_->pendingBytes(), c.accepted ? c.bytes : 0u) << c.name;
        queue_.runUntilIdle();
        EXPECT_EQ(device_->pendingBytes(), 0u) << c.name;
    }
}

TEST_F(SessionAudioDeviceTest, QueueHoldsAtMost120ms) {
    const auto epoch = ready();
    // The limit is 120 ms of 4-byte frames at 48,000 a second, which is 23,040 bytes or twelve
    // packets of 1920. The queue is not run in the loop, so nothing drains meanwhile.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(submit(1920, epoch)) << i;  // 21,120 bytes
    EXPECT_TRUE(submit(1920, epoch));                                     // 23,040: full
    EXPECT_EQ(device_->pendingBytes(), 23040u);
    // A single frame is refused at the limit. Running the queue returns the space, and the next
    // packet is accepted.
    EXPECT_FALSE(submit(4, epoch));
    queue_.runUntilIdle();
    EXPECT_EQ(device_->pendingBytes(), 0u);
    EXPECT_TRUE(submit(1920, epoch));
}

// What happens between submission and delivery decides whether the packet reaches the engine.
TEST_F(SessionAudioDeviceTest, DeliveryGuards) {
    struct Case {
        std::string name;
        std::function<void(SessionAudioDeviceTest&, std::uint64_t)> between;
        // The age limit lies at 120 ms inclusive: a packet delivered after exactly that time
        // passes, one after 130 ms is dropped. The last row registers the same transport again and
        // still loses the packet, so a comparison of pointers would not be enough.
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"nothing", [](SessionAudioDeviceTest&, std::uint64_t) {}, true},
        {"0.12 s later", [](SessionAudioDeviceTest& t, std::uint64_t) { t.clock_->advance(120ms); }, true},
        {"0.13 s later", [](SessionAudioDeviceTest& t, std::uint64_t) { t.clock_->advance(130ms); }, false},
        {"consent withdrawn", [](SessionAudioDeviceTest& t, std::uint64_t) { t.device_->setConsent(false); }, false},
        {"consent withdrawn and given back",
         [](SessionAudioDeviceTest& t, std::uint64_t) {
             t.device_->setConsent(false);
             t.device_->setConsent(true);
         },
         false},
        {"epoch ended", [](SessionAudioDeviceTest& t, std::uint64_t e) { t.device_->endCapture(e); }, false},
        {"new epoch", [](SessionAudioDeviceTest& t, std::uint64_t) { t.device_->beginCapture(); }, false},
        {"recording stopped", [](SessionAudioDeviceTest& t, std::uint64_t) { t.device_->StopRecording(); }, false},
        {"another transport",
         [](SessionAudioDeviceTest& t, std::uint64_t) { t.device_->RegisterAudioCallback(&t.transport_); }, false},
    };
    for (const auto& c : cases) {
        device_ = SessionAudioDevice::make({&queue_, clock_.get()});
        // The transport outlives the single rows, so its list is emptied to count this row's
        // buffers alone.
        transport_.calls.clear();
        const auto epoch = ready();
        // The packet must be accepted first. Whatever happens to it afterwards is then the work of
        // the check at delivery.
        ASSERT_TRUE(submit(1920, epoch)) << c.name;
        c.between(*this, epoch);
        queue_.runUntilIdle();
        EXPECT_EQ(transport_.calls.size(), c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(device_->deliveredFrames(), c.delivered ? 480u : 0u) << c.name;
        // Dropped packets have to give back their bytes as well, or stale audio would fill the
        // queue for good.
        EXPECT_EQ(device_->pendingBytes(), 0u) << c.name;
    }
}

TEST_F(SessionAudioDeviceTest, DeliversTenMillisecondBuffersWithTheirCaptureTimes) {
    const auto epoch = ready();
    // 3840 bytes split into two buffers of 480 frames. The second starts 10 ms after the first, so
    // its capture time is the host time plus 10,000,000 ns.
    ASSERT_TRUE(device_->submitPCM(pcm(3840, 7), epoch, 1'000'000'000));
    queue_.runUntilIdle();
    ASSERT_EQ(transport_.calls.size(), 2u);
    for (const auto& call : transport_.calls) {
        EXPECT_EQ(call.frames, 480u);
        EXPECT_EQ(call.bytesPerFrame, 4u);
        EXPECT_EQ(call.channels, 2u);
        EXPECT_EQ(call.rate, 48000u);
    }
    EXPECT_EQ(transport_.calls[0].firstSample, 7);
    EXPECT_EQ(transport_.calls[0].captureTimeNs, 1'000'000'000);
    EXPECT_EQ(transport_.calls[1].captureTimeNs, 1'010'000'000);
    EXPECT_EQ(device_->deliveredFrames(), 960u);

    // Less than 10 ms waits for the rest of its buffer, on the same time line.
    transport_.calls.clear();
    ASSERT_TRUE(device_->submitPCM(pcm(960, 3), epoch, 2'000'000'000));
    queue_.runUntilIdle();
    EXPECT_TRUE(transport_.calls.empty());
    // 960 bytes are 240 frames or 5 ms, and this host time is exactly 5 ms after the previous one,
    // so the halves join. The buffer bears the sample and the time of the first half.
    ASSERT_TRUE(device_->submitPCM(pcm(960, 4), epoch, 2'005'000'000));
    queue_.runUntilIdle();
    ASSERT_EQ(transport_.calls.size(), 1u);
    EXPECT_EQ(transport_.calls[0].firstSample, 3);
    EXPECT_EQ(transport_.calls[0].captureTimeNs, 2'000'000'000);

    // A gap in the host times drops what waited; a new epoch does too.
    transport_.calls.clear();
    ASSERT_TRUE(device_->submitPCM(pcm(960, 5), epoch, 3'000'000'000));
    // The waiting 5 ms would have to go on at 3,005,000,000, but this packet starts at
    // 3,500,000,000. Joining them would put a wrong time on the later samples, so the buffer
    // starts with sample 6 at its own time.
    ASSERT_TRUE(device_->submitPCM(pcm(1920, 6), epoch, 3'500'000'000));
    queue_.runUntilIdle();
    ASSERT_EQ(transport_.calls.size(), 1u);
    EXPECT_EQ(transport_.calls[0].firstSample, 6);
    EXPECT_EQ(transport_.calls[0].captureTimeNs, 3'500'000'000);
}

TEST_F(SessionAudioDeviceTest, RefusedBuffersAreNotCountedAsDelivered) {
    const auto epoch = ready();
    transport_.result = -1;
    ASSERT_TRUE(submit(1920, epoch));
    queue_.runUntilIdle();
    // The refused buffer was offered once and is not tried again, and its frames stay out of the
    // delivered count.
    EXPECT_EQ(transport_.calls.size(), 1u);
    EXPECT_EQ(device_->deliveredFrames(), 0u);
}

TEST_F(SessionAudioDeviceTest, EpochsAreNeverZero) {
    EXPECT_EQ(device_->beginCapture(), 1u);
    EXPECT_EQ(device_->beginCapture(), 2u);
    // Ending a capture also moves the number on, from 2 to 3, so packets still holding 2 match
    // nothing. The next capture gets 4, and no number comes back.
    device_->endCapture(2);
    EXPECT_EQ(device_->epoch(), 3u);
    EXPECT_EQ(device_->beginCapture(), 4u);
}

// Counts deliveries; while `closed` is set, any delivery is a fault. Each call takes a while (as
// the engine's encoding does), which widens the window between two 10 ms buffers of one
// submission.
class WatchingTransport final : public webrtc::AudioTransport {
public:
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                    uint32_t&) override {
        // Checked on entry, before the wait below, so a buffer that was already being handled when
        // the flag was set is not counted.
        if (closed.load()) late.fetch_add(1);
        delivered.fetch_add(1);
        // Spins instead of sleeping, since a sleep could last far longer than 50 microseconds and
        // slow down all the rounds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        return 0;
    }
    int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*, int64_t*) override {
        out = 0;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> delivered{0};
};

// With real threads: the capture thread submits while the owner withdraws consent, ends epochs
// or stops recording; once such a call returns, no delivery of the closed capture runs.
TEST(SessionAudioDeviceThreads, NothingIsDeliveredOnceACaptureIsClosed) {
    // The queue and the transport are declared before the device, so both outlive it when the test
    // ends.
    SerialQueue delivery("morlane.test.audio");
    WatchingTransport transport;
    auto device = SessionAudioDevice::make({&delivery, nullptr});
    device->RegisterAudioCallback(&transport);
    device->StartRecording();
    const std::vector<std::function<void(SessionAudioDevice&, std::uint64_t)>> closers = {
        [](SessionAudioDevice& d, std::uint64_t) { d.setConsent(false); },
        [](SessionAudioDevice& d, std::uint64_t e) { d.endCapture(e); },
        [](SessionAudioDevice& d, std::uint64_t) { d.StopRecording(); },
    };
    // Each packet of 3840 bytes makes two buffers, so a close can fall between the two deliveries
    // of one submission.
    const std::vector<std::uint8_t> pcm(3840, 1);
    for (int round = 0; round < 200; ++round) {
        transport.closed.store(false);
        // Needed in each round, because one of the closers stops recording. Consent is then given
        // before the capture begins, as an accepted epoch requires.
        device->StartRecording();
        device->setConsent(true);
        const auto epoch = device->beginCapture();
        // The round waits until this count has moved, so the closer meets a capture that is really
        // delivering and not one that has yet to start.
        const int before = transport.delivered.load();
        std::atomic<bool> stop{false};
        // Submits without pause and ignores the result, since refusals are expected when the queue
        // is full and after the close.
        std::thread capture([&] {
            while (!stop.load()) device->submitPCM(pcm, epoch);
        });
        while (transport.delivered.load() == before) std::this_thread::yield();
        // The closers take turns: round 0 withdraws consent, round 1 ends the epoch, round 2 stops
        // recording, and round 3 starts over.
        closers[static_cast<std::size_t>(round) % closers.size()](*device, epoch);
        // Set after the closer has returned, because a delivery during that call is still allowed.
        // The capture thread is stopped after this, so it may go on submitting to the closed
        // capture for a moment, and those packets must not arrive either.
        transport.closed.store(true);
        stop.store(true);
        capture.join();
        // With the capture thread joined nothing new is queued, and an empty task run through the
        // serial queue waits for what was queued before it. The two counts below are final after
        // that. Joining first also means a failed assertion cannot leave the test with a running
        // thread.
        delivery.sync([] {});
        ASSERT_EQ(transport.late.load(), 0) << "round " << round;
        ASSERT_EQ(device->pendingBytes(), 0u);
    }
    EXPECT_GT(transport.delivered.load(), 0);
    device->Terminate();
    // Waits for the last tasks while the transport they might use still exists.
    delivery.sync([] {});
}

}  // namespace
