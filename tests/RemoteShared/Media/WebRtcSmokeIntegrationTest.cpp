/*
 * Connects two WebRTC peers in one process and sends a text over a data channel from the caller to
 * the callee. ChannelWatcher turns the channel callbacks into events, and the test waits for these
 * in the order in which the connection comes up: negotiated, open locally, arrived remotely, open
 * remotely, message received.
 */
#include <gtest/gtest.h>

#include "Support/PeerPairSupport.hpp"

#include <mutex>
#include <string>

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::testing;

// Records a channel's open state and the first message it receives.
class ChannelWatcher : public webrtc::DataChannelObserver {
public:
    explicit ChannelWatcher(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) : channel_(std::move(channel)) {
        channel_->RegisterObserver(this);
        // The channel may be open before the observer is registered, and then no state change
        // follows. Checking after the registration leaves no gap between the two.
        if (channel_->state() == webrtc::DataChannelInterface::kOpen) open.set();
    }
    ~ChannelWatcher() override { channel_->UnregisterObserver(); }

    void OnStateChange() override {
        if (channel_->state() == webrtc::DataChannelInterface::kOpen) open.set();
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        {
            std::lock_guard lock(mutex_);
            message_.assign(buffer.data.cdata<char>(), buffer.data.size());
        }
        // Set after the text is stored, so a thread woken by this event reads the complete
        // message.
        received.set();
    }
    std::string message() {
        std::lock_guard lock(mutex_);
        return message_;
    }

    webrtc::DataChannelInterface& channel() { return *channel_; }
    Event open;
    Event received;

private:
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    std::mutex mutex_;
    std::string message_;
};

TEST(WebRtcSmoke, DataChannelOpensOnBothSidesAndCarriesAMessage) {
    auto factory = makeFactory();
    ASSERT_TRUE(factory);
    PeerPair pair(factory);
    ASSERT_TRUE(pair.caller().connection && pair.callee().connection);

    std::unique_ptr<ChannelWatcher> remote;
    Event remoteArrived;
    pair.callee().onDataChannel = [&](rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
        // The watcher is stored before the event is set. The test thread touches `remote` only
        // after waiting for that event, so it never sees a null pointer.
        remote = std::make_unique<ChannelWatcher>(channel);
        remoteArrived.set();
    };

    webrtc::DataChannelInit init;
    // Created before negotiate(), so that the offer already describes a data channel.
    auto created = pair.caller().connection->CreateDataChannelOrError("smoke", &init);
    ASSERT_TRUE(created.ok()) << created.error().message();
    ChannelWatcher local(created.MoveValue());

    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(local.open.wait()) << "the offering side's channel never opened";
    ASSERT_TRUE(remoteArrived.wait()) << "the answering side never saw the channel";
    ASSERT_TRUE(remote->open.wait()) << "the answering side's channel never opened";

    ASSERT_TRUE(local.channel().Send(webrtc::DataBuffer("hello across the pair")));
    ASSERT_TRUE(remote->received.wait());
    EXPECT_EQ(remote->message(), "hello across the pair");
}

}  // namespace
