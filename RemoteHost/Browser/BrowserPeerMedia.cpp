#include "RemoteHost/Browser/BrowserPeerMedia.hpp"

#include "RemoteHost/Capture/CaptureFrameSink.hpp"

namespace morlane {
namespace {

// The peer's video sender as the capture's frame sink; a frame after the peer is gone goes
// nowhere. Capture queue.
class BrowserFrameSink final : public CaptureFrameSink {
public:
    explicit BrowserFrameSink(std::weak_ptr<PeerMedia> peer) : peer_(std::move(peer)) {}
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                   const std::optional<ExactVideoTiming>& timing) override {
        if (auto peer = peer_.lock()) peer->pushFrame(buffer, timeStampNs, displayMs, timing);
    }
    StreamCounters* counters() override {
        auto peer = peer_.lock();
        return peer ? peer->counters().get() : nullptr;
    }
    // The band must stay exact: frames stay BGRA up to the marker.
    bool fullColorCaptureEnabled() const override { return true; }
    // The input gate admits only tokens of frames marked in the last 0.6 s, and a token reaches
    // the browser only in the picture: a still screen goes out again every 0.2 s, so the frame
    // on the browser's screen stays young enough to quote through the network's and the
    // display's delay.
    std::optional<double> stillRepeatSeconds() const override { return 0.2; }

private:
    std::weak_ptr<PeerMedia> peer_;
};

}  // namespace

BrowserPeerMedia::BrowserPeerMedia(std::shared_ptr<PeerMedia> peer) : peer_(std::move(peer)) {
    handle_ = std::make_shared<BrowserPeerHandle>();
    handle_->sink = std::make_shared<BrowserFrameSink>(peer_);
    std::weak_ptr<PeerMedia> weak = peer_;
    handle_->setFrameTransform = [weak](BrowserPeerHandle::FrameTransform transform) {
        if (auto live = weak.lock()) live->setFrameTransform(std::move(transform));
    };
    peer_->onSignal = [this](const MediaSignal& signal) {
        if (onSignal) onSignal(signal);
    };
    peer_->onControl = [this](const Bytes& message) {
        if (onControl) onControl(message);
    };
    peer_->onState = [this](const std::string& word) {
        if ((word == "failed" || word == "closed") && onEnded) onEnded();
    };
}

BrowserPeerMedia::~BrowserPeerMedia() {
    peer_->onSignal = nullptr;
    peer_->onControl = nullptr;
    peer_->onState = nullptr;
}

}  // namespace morlane
