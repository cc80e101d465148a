#pragma once

// Two in-process peer connections that negotiate with each other directly:
// offers, answers and candidates are handed across without any signalling server.

#include <api/peer_connection_interface.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <rtc_base/thread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morlane::testing {

// The network, worker and signalling threads, created once per process.
struct WebRtcThreads {
    std::unique_ptr<rtc::Thread> network;
    std::unique_ptr<rtc::Thread> worker;
    std::unique_ptr<rtc::Thread> signaling;
    static WebRtcThreads& shared();
};

// A flag that one thread raises and another waits for with a bounded timeout.
class Event {
public:
    void set();
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool isSet();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

class PeerSide;

class PeerPair {
public:
    explicit PeerPair(rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory);
    ~PeerPair();

    PeerSide& caller() { return *caller_; }
    PeerSide& callee() { return *callee_; }

    // Runs offer/answer from the caller to the callee; false when any step failed or timed out.
    bool negotiate();

private:
    std::unique_ptr<PeerSide> caller_;
    std::unique_ptr<PeerSide> callee_;
};

class PeerSide : public webrtc::PeerConnectionObserver {
public:
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    PeerSide* other = nullptr;

    std::function<void(rtc::scoped_refptr<webrtc::DataChannelInterface>)> onDataChannel;
    std::function<void(rtc::scoped_refptr<webrtc::RtpTransceiverInterface>)> onTrack;
    Event connected;

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;

    // Called once this side holds both descriptions: queued candidates are applied.
    void remoteDescriptionSet();

private:
    std::mutex mutex_;
    bool remoteSet_ = false;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_;
    void addCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
};

// A factory with the built-in audio and video codecs on the shared threads.
rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> makeFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> encoders = nullptr,
    std::unique_ptr<webrtc::VideoDecoderFactory> decoders = nullptr);

}  // namespace morlane::testing
