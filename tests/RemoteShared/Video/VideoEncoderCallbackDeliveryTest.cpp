#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "RemoteShared/Video/VideoEncoderCallbackDelivery.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

webrtc::EncodedImage image(std::uint32_t id, bool key) {
    webrtc::EncodedImage i;
    i.SetTimestamp(id);
    i._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    return i;
}

// A WebRTC callback that records what it got, answers from a script, and can hold one image
// inside the callback until the test releases it.
class Sink {
public:
    std::uint32_t holdId = 0;  // the callback for this image waits for release()
    std::set<std::uint32_t> refuse;
    std::function<void(std::uint32_t)> onImage;  // runs inside the callback

    RtcEncodedImageCallback callback() {
        return [this](const webrtc::EncodedImage& i, const webrtc::CodecSpecificInfo&) {
            const std::uint32_t id = i.Timestamp();
            if (id == holdId) {
                entered_.set_value();
                release_.get_future().wait();
            }
            if (onImage) onImage(id);
            std::lock_guard lock(mutex_);
            got_.push_back(id);
            cv_.notify_all();
            return refuse.count(id) == 0;
        };
    }
    void waitEntered() { ASSERT_EQ(entered_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready); }
    void release() { release_.set_value(); }
    // Waits until the image with this id was handed to the callback.
    bool waitFor(std::uint32_t id) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::find(got_.begin(), got_.end(), id) != got_.end(); });
    }
    std::vector<std::uint32_t> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::uint32_t> got_;
    std::promise<void> entered_;
    std::promise<void> release_;
};

struct DeliveryTest : ::testing::Test {
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>(false);
    std::shared_ptr<VideoEncoderCallbackDelivery> delivery = VideoEncoderCallbackDelivery::make(counters);
    Sink sink;
    webrtc::CodecSpecificInfo info;
    Uuid epoch;

    void SetUp() override {
        delivery->setCallback(sink.callback());
        epoch = delivery->activate();
    }
    void offer(std::uint32_t id, bool key) { delivery->enqueue(image(id, key), info, epoch); }
    // Holds the queue inside the callback of key frame `id`.
    void hold(std::uint32_t id, Sink& s) {
        s.holdId = id;
        offer(id, true);
        s.waitEntered();
    }
    void hold(std::uint32_t id) { hold(id, sink); }
    std::int64_t drops() { return counters->withLock([](StreamCounters::State& s) { return s.encoderDeliveryDrops; }); }
    // Waits until a running delivery has finished its bookkeeping: the fence is held from the
    // callback until then, and setting the callback takes it.
    void settle(Sink& s) { delivery->setCallback(s.callback()); }
    void settle() { settle(sink); }
};

TEST_F(DeliveryTest, TwoDeltasWhileBusyAreLostUntilAKeyFrame) {
    hold(1);
    offer(2, false);  // waits
    offer(3, false);  // displaces 2, then is refused itself: recovering
    EXPECT_TRUE(delivery->requiresRecovery());
    sink.release();
    offer(4, false);  // refused while recovering
    offer(5, true);   // key frame ends the recovery
    ASSERT_TRUE(sink.waitFor(5));
    settle();
    EXPECT_EQ(sink.got(), (std::vector<std::uint32_t>{1, 5}));
    EXPECT_FALSE(delivery->requiresRecovery());
    EXPECT_EQ(drops(), 3);
    EXPECT_EQ(counters->encodedFramesTotal(), 2);
}

TEST_F(DeliveryTest, KeyFrameDeliveredWhileAnotherIsLostKeepsRecovering) {
    std::optional<bool> recoveringDuringNextKey;
    sink.onImage = [&](std::uint32_t id) {
        if (id == 3) recoveringDuringNextKey = delivery->requiresRecovery();
    };
    hold(1);
    offer(2, false);
    offer(3, true);  // displaces 2 while 1 is inside the callback: 1 must not end the recovery
    sink.release();
    ASSERT_TRUE(sink.waitFor(3));
    EXPECT_EQ(recoveringDuringNextKey, true);
    offer(4, true);
    ASSERT_TRUE(sink.waitFor(4));
    settle();
    EXPECT_FALSE(delivery->requiresRecovery());  // 3 was delivered with no loss meanwhile
    EXPECT_EQ(sink.got(), (std::vector<std::uint32_t>{1, 3, 4}));
}

TEST_F(DeliveryTest, StaleEpochsAndInvalidationDeliverNothing) {
    const Uuid old = epoch;
    epoch = delivery->activate();
    delivery->enqueue(image(1, true), info, old);  // previous epoch: ignored, not counted
    hold(2);
    offer(3, true);  // waits behind the held callback
    sink.release();
    delivery->invalidate();  // returns only when no callback is running
    const auto afterInvalidate = sink.got();
    offer(4, true);  // closed
    epoch = delivery->activate();
    offer(5, true);
    ASSERT_TRUE(sink.waitFor(5));
    const auto got = sink.got();
    EXPECT_EQ(std::count(got.begin(), got.end(), 1u), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), 4u), 0);
    EXPECT_EQ(got.back(), 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end() - 1), afterInvalidate);
    EXPECT_EQ(drops(), 0);
}

TEST_F(DeliveryTest, FailedCallbackKeepsAWaitingKeyFrameAndDropsADelta) {
    sink.refuse = {1, 10};
    hold(1);
    offer(2, true);  // a key frame waits while 1 fails: it is kept
    sink.release();
    ASSERT_TRUE(sink.waitFor(2));
    settle();
    EXPECT_FALSE(delivery->requiresRecovery());  // 2 was accepted after the failure

    Sink second;
    second.refuse = {10};
    delivery->setCallback(second.callback());
    hold(10, second);
    offer(11, false);  // a delta waits while 10 fails: dropped without counting
    second.release();
    settle(second);
    offer(12, true);
    ASSERT_TRUE(second.waitFor(12));
    EXPECT_EQ(second.got(), (std::vector<std::uint32_t>{10, 12}));
    EXPECT_EQ(drops(), 0);
}

TEST_F(DeliveryTest, SettingACallbackDiscardsTheWaitingImage) {
    Sink other;
    hold(1);
    offer(2, true);
    std::promise<void> replaced;
    sink.onImage = [&](std::uint32_t id) {
        if (id != 1) return;
        delivery->setCallback(other.callback());  // while 2 waits
        replaced.set_value();
    };
    sink.release();
    replaced.get_future().wait();
    offer(3, true);  // would displace 2 (and count a drop) if 2 were still waiting
    ASSERT_TRUE(other.waitFor(3));
    EXPECT_EQ(other.got(), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(sink.got(), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(drops(), 0);
}

TEST(DeliveryWithoutActivation, DeliversNothingAndCountsNothing) {
    auto counters = std::make_shared<StreamCounters>(false);
    auto delivery = VideoEncoderCallbackDelivery::make(counters);
    delivery->enqueue(image(1, true), {}, delivery->epoch());
    EXPECT_TRUE(delivery->closed());
    EXPECT_EQ(counters->withLock([](StreamCounters::State& s) { return s.encoderDeliveryDrops; }), 0);
}

}  // namespace
