#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <api/peer_connection_interface.h>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Guest/GuestPeer.hpp"
#include "RemoteShared/Media/GuestTransportSampler.hpp"
#include "RemoteShared/Media/ScreenVideoSource.hpp"
#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"

namespace morlane {

// The host's WebRTC connection to one approved guest. It only sends: one screen video track,
// no audio, no data channel, nothing received. Frames are the owner's own captures, wrapped
// (not copied) and scaled by the source to a long edge of at most 1280 pixels at most 15 times
// a second; the sender's bitrate follows the ceiling the controller grants. Anything a view-only
// receiver has no reason to do ends the peer through onEnded.
//
// Threads: offer, receive, sampleTransport, applyCeiling and close on `main`; pushFrame on the
// capture queue, under the guest's lease, only ever trying the peer's lock.
class GuestMediaPeer final : public GuestPeer, public std::enable_shared_from_this<GuestMediaPeer> {
public:
    static constexpr int maxLongEdge = 1280;
    static constexpr int maxFramesPerSecond = 15;
    static constexpr std::size_t maxQueuedCandidates = 64;
    static constexpr std::size_t maxCandidateBytes = 8192;
    static constexpr std::size_t maxAnswerBytes = 98304;

    // Never fails; a peer whose connection or codec list could not be made ends at offer().
    // `allowLoopback` lets tests and tools gather on loopback interfaces too.
    static std::shared_ptr<GuestMediaPeer> make(Executor& main, const std::vector<ICEServerConfiguration>& servers,
                                                std::shared_ptr<GuestCaptureLease> lease, bool allowLoopback = false);
    ~GuestMediaPeer() override;

    void offer() override;
    void receive(const MediaSignal& signal) override;
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, double at) override;
    void sampleTransport(std::function<void(const GuestTransportObservation&)> handler) override;
    void applyCeiling() override;
    void close() override;
    const std::shared_ptr<GuestCaptureLease>& lease() const override { return lease_; }

    const std::shared_ptr<StreamCounters>& counters() const { return counters_; }
    bool isClosed() const;
    // The output size last asked of the source (0 × 0 before the first frame).
    std::pair<int, int> adaptedSize() const;

    // WebRTC's events, forwarded by the connection's observer.
    void streamAdded();
    void iceConnectionChanged(webrtc::PeerConnectionInterface::IceConnectionState state);
    void candidateGathered(const webrtc::IceCandidateInterface* candidate);
    void dataChannelOpened(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);

private:
    class Observer;
    GuestMediaPeer(Executor& main, std::shared_ptr<GuestCaptureLease> lease);
    void build(const std::vector<ICEServerConfiguration>& servers, bool allowLoopback);
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> openConnection() const;
    // Ends the peer from inside: on main, once, then onEnded.
    void endFromInside();
    void setLocal(std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                  rtc::scoped_refptr<webrtc::PeerConnectionInterface> asked);
    void answerApplied(bool ok, rtc::scoped_refptr<webrtc::PeerConnectionInterface> asked);
    void addCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate,
                      const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& connection);

    Executor& main_;
    const std::shared_ptr<GuestCaptureLease> lease_;
    std::shared_ptr<StreamCounters> counters_;
    std::unique_ptr<Observer> observer_;
    GuestTransportSampler transportSampler_;
    bool statisticsPending_ = false;
    bool remoteReady_ = false;
    bool codecPreferencesApplied_ = false;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> candidates_;

    mutable std::mutex lock_;  // guards the fields below
    bool closed_ = false;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
    rtc::scoped_refptr<ScreenVideoSource> source_;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;
    double lastFrame_ = -std::numeric_limits<double>::infinity();
    int adaptedWidth_ = 0;
    int adaptedHeight_ = 0;
};

}  // namespace morlane
