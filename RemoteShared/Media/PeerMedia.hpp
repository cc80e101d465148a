#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <api/peer_connection_interface.h>
#include <api/function_view.h>
#include <api/scoped_refptr.h>

#include "Foundation/Bytes.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Net/PathMonitor.hpp"
#include "Platform/Power/HostPowerConditions.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Media/ControlChannelCounters.hpp"
#include "RemoteShared/Media/GuestTransportSampler.hpp"
#include "RemoteShared/Media/H264FrameBudget.hpp"
#include "RemoteShared/Media/PeerDataChannels.hpp"
#include "RemoteShared/Media/SessionAudioDevice.hpp"
#include "RemoteShared/Media/PeerMediaSeams.hpp"
#include "RemoteShared/Media/ScreenVideoSource.hpp"
#include "RemoteShared/Media/SenderRateControl.hpp"
#include "RemoteShared/Media/StatisticsSampler.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Media/SystemAudioPCMConverter.hpp"
#include "RemoteShared/Media/TransportUsageSampler.hpp"
#include "RemoteShared/Records/BusyState.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/HostStreamSummary.hpp"
#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalPathClassifier.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"
#include "RemoteShared/Transfer/TransferEffectLease.hpp"
#include "RemoteShared/Video/ExactVideoTiming.hpp"
#include "RemoteShared/Video/FrameTimingReceiver.hpp"
#include "RemoteShared/Video/NativeHEVCCapability.hpp"
#include "RemoteShared/Video/TextClarityContext.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

namespace morlane {

class NativeCodecCapability;
class NativeHEVC444Capability;

// One media session's WebRTC side: the session's peer-connection factory with its own codec
// factories and (host role) system-audio device, the peer connection, the send-only "desktop"
// and "mac-system-output" tracks, the data channels (a PeerDataChannels it owns and forwards to),
// and the signalling, events and ordered close of the session. The coordinator builds one per
// media session with make(), installs its callbacks, hands it the peer's signals and closes it
// when the session ends.
//
// Threads: construction, signalling (offer, receive, updateICEServers, restartICE) and every
// callback run on the main executor. WebRTC calls its observers on its signalling thread; they
// do only what this class says there (filtering, storing the standardized ICE state, cutting the
// local path) and hop to main for the rest, holding the object weakly. pushFrame runs on the
// capture queue. close() may be called on any thread. Locks: localRouteLock before
// audioLifetimeLock; no other pair nests, and none is held while the data channels are called
// (which take localRouteLock through their Peer, never inside a lock of their own). No WebRTC
// method that waits for the signalling thread is ever called while one of these locks is held.
class PeerMedia final : public std::enable_shared_from_this<PeerMedia> {
public:
    struct Options {
        bool isHost = true;
        std::vector<ICEServerConfiguration> servers;
        bool forceRelay = false;
        bool nativeDesktopCodecs = true;
        std::optional<ProvenLocalLink> localLink;
        bool fileChannel = false;
        std::optional<bool> hevc;
        std::optional<bool> hevc444;
        bool videoLTR = false;
        bool textClarity = false;
    };

    // The process and session services a peer uses; pointers not marked optional are required.
    struct Environment {
        Executor* main = nullptr;
        Defaults* defaults = nullptr;
        const Clock* clock = nullptr;  // system uptime; Clock::system() when null
        NativeHEVCCapability* hevcCapability = nullptr;        // optional: HEVC never permitted without
        NativeHEVC444Capability* hevc444Capability = nullptr;  // optional: likewise 4:4:4
        NativeCodecCapability* level52Capability = nullptr;    // optional: level 3.1 without
        // Makes the session's media resource budget (fast lane on or off); optional.
        std::function<std::shared_ptr<MediaResourceBudgetLink>(bool fastLane)> makeResourceBudget;
        // Makes the host role's network path monitor; optional.
        std::function<std::unique_ptr<PathMonitor>()> makePathMonitor;
        // The machine's thermal state and low-power mode for the statistics; optional (nominal, off).
        HostPowerConditions* power = nullptr;
        // Answers the statistics requests in place of the connection (tests only).
        std::function<void(StatisticsSampler::Answer)> statisticsSource;
        // Allows loopback candidates (in-process tests only; the product never sets it).
        bool allowLoopback = false;
    };

    static std::shared_ptr<PeerMedia> make(const Options& options, const Environment& environment);
    ~PeerMedia();
    PeerMedia(const PeerMedia&) = delete;
    PeerMedia& operator=(const PeerMedia&) = delete;

    // Callbacks; set on main before the first signal.
    std::function<void(const MediaSignal&)> onSignal;
    std::function<void(rtc::scoped_refptr<webrtc::VideoTrackInterface>)> onRemoteVideo;
    std::function<void(const Bytes&)> onControl;
    std::function<void(const std::string&)> onState;
    std::function<void(const Bytes&)> onFileMessage;
    std::function<void()> onFileBufferedAmountChange;
    std::function<void(const Bytes&)> onPointerMessage;

    // Signalling (main).
    void offer();
    void receive(const MediaSignal& signal);
    bool updateICEServers(const std::vector<ICEServerConfiguration>& servers);
    bool restartICE();

    // The ordered teardown; any thread, never while holding one of this object's locks.
    void close();

    // The data channels (see PeerDataChannels). Sends and buffered amounts may be called on any
    // thread holding none of this object's locks; a send runs its gate check and the send itself
    // as one step on the media engine's signalling thread, where the local-path cut also runs. The
    // buffered amounts read figures mirrored from the channels' events and never wait for that
    // thread.
    //
    // One control message; false with a counted refusal ("closed", "gate", "size", "no-channel",
    // "channel-not-open", "buffered").
    bool sendControl(ByteView message) MORLANE_EXCLUDES(localRouteLock_) { return channels_->sendControl(message); }
    // One message on the "file" channel (file-transfer queue).
    bool sendFile(ByteView message) { return channels_->sendFile(message); }
    // Bytes queued on the control and pointer channels; none unless control is open.
    std::optional<std::uint64_t> inputBufferedAmount() const { return channels_->inputBufferedAmount(); }
    // Bytes queued on the file and refinement channels; none when one of them is not open or
    // the session has ended.
    std::optional<std::uint64_t> aggregateBulkBuffered() const { return channels_->aggregateBulkBuffered(); }
    // Bytes queued on the control channel; none unless it is open.
    std::optional<std::uint64_t> controlBufferedAmount() const { return channels_->controlBufferedAmount(); }
    // The control channel is open and holds more than 4095 bytes.
    bool controlBacklogged() const { return channels_->controlBacklogged(); }
    // Whether the "file" channel is open, and its buffered bytes.
    std::optional<std::uint64_t> fileBufferedAmount() const { return channels_->fileBufferedAmount(); }
    // Allows the pointer channel and, on the host, opens it (main).
    void openPointerChannel() { channels_->openPointerChannel(); }
    // The statistics sampling found the proven local link selected (main): authorizes the path
    // unless it was cut before, releases held control and publishes "connected" when ready.
    // False when the path stays closed.
    bool authorizeLocalPath() MORLANE_EXCLUDES(localRouteLock_);
    // Delivers the control messages held before the local path was authorized (main).
    void releasePreGateControl() MORLANE_EXCLUDES(localRouteLock_) { channels_->releaseHeldControl(); }
    // Switches still-frame refinement on or off for a geometry and scope epoch; the host opens
    // "refinement-1" when it takes effect. Any thread but the refinement queue's callers' own locks.
    void configureVideoRefinement(bool enabled, std::uint64_t geometry, std::uint64_t scope) {
        channels_->configureVideoRefinement(enabled, geometry, scope);
    }
    // Asks capture for refinement stills (read back by capture).
    void requestRefinementCapture(bool on) { channels_->requestRefinementCapture(on); }
    bool requestedRefinementCapture() const { return channels_->requestedRefinementCapture(); }
    // The refinement channel closed: refinement is off for the rest of the session.
    bool refinementUnavailable() const { return channels_->refinementUnavailable(); }
    // The control channel's counts.
    ControlChannelCounters controlCounters() const { return channels_->controlCounters(); }
    // Arrival stamps of the control message being delivered: the milliseconds are set only while
    // onControl runs; the other two keep the last message's values (main).
    std::optional<double> lastControlArrivalMs() const { return channels_->lastControlArrivalMs(); }
    std::optional<std::int64_t> lastControlArrivedFrames() const { return channels_->lastControlArrivedFrames(); }
    std::optional<double> lastControlArrivedAt() const { return channels_->lastControlArrivedAt(); }
    // Set only while onPointerMessage runs (main).
    std::optional<double> pointerArrivalMs() const { return channels_->pointerArrivalMs(); }
    // "Relay", "Direct" or "Route pending" (main).
    const std::string& lastRoute() const { return lastRoute_; }

    // The captured screen (capture queue). `pixels` is BGRA or a planar format the encoders take.
    void pushFrame(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs, double displayMs,
                   const std::optional<ExactVideoTiming>& exactTiming = std::nullopt);

    // Rate control and adaptation (main; see PeerMediaSender.cpp).
    void applyLadder(const LadderState& state);
    void applyCaptureRate(std::int64_t targetFPS, std::optional<double> displayRefreshHz,
                          std::optional<std::string> display);
    // Written by capture; reconfigures the sender when it changes on a ready, open peer.
    void setStreamQuality(StreamQuality quality);
    StreamQuality streamQuality() const { return streamQuality_; }
    void configureNativeSender();
    // The first video encoding's maximum bitrate in kbit/s.
    std::optional<double> appliedSenderMaxKbps() const;
    const SenderRateControl& rateControl() const { return rate_; }
    // Sets the seed back to its first interval (the phone returned from the background).
    void rearmBandwidthSeed() { rate_.bandwidthSeed = {}; }
    std::optional<LadderState> ladderState() const MORLANE_EXCLUDES(captureLock_);
    std::int64_t targetFPS() const MORLANE_EXCLUDES(captureLock_);
    std::optional<SenderOutputFormat> adaptedFormat() const MORLANE_EXCLUDES(captureLock_);
    // Replaces the step every pushed frame passes through before the sender (nullptr: none); a
    // transform that returns nullptr drops the frame. Runs on the capture path under the capture
    // lock; set from any thread, and never mid-frame.
    using FrameTransform =
        std::function<std::shared_ptr<const PixelBuffer>(std::shared_ptr<const PixelBuffer>, std::int64_t)>;
    void setFrameTransform(FrameTransform transform) MORLANE_EXCLUDES(captureLock_);

    // Statistics (main; see PeerMediaStatistics.cpp). Sampling starts when the control channel opens.
    std::function<void(const std::string&)> onDiagnostics;
    std::function<void(const StreamStatsReport&)> onStreamStatistics;
    std::function<void(const StreamStatsReport&)> onSenderStatistics;
    std::function<void(const GuestTransportObservation&)> onGuestTransportStatistics;
    void startDiagnostics();
    // One delivered statistics report (the sampler's handler; tests call it directly).
    void handleStatistics(const std::vector<StreamStatsEntry>& entries);
    // The latest host summary, handed out once.
    std::optional<HostStreamSummary> takeHostSummary();
    // The host model's load observation and capture state, copied into each report.
    void setLoadState(std::optional<BusyState> busy, std::optional<std::string> governorStatus, bool governorShedding);
    void setCaptureState(std::optional<CaptureRegion> region, std::optional<double> sharpness);
    const std::optional<std::string>& selectedLocalAddress() const { return selectedLocalAddress_; }
    const StatisticsSampler* statisticsSampler() const { return statistics_.get(); }

    // Views.
    bool isHost() const { return isHost_; }
    bool nativeDesktopCodecs() const { return nativeDesktopCodecs_; }
    bool forceRelay() const { return forceRelay_; }
    const std::optional<ProvenLocalLink>& localLink() const { return localLink_; }
    bool closed() const { return closed_.load(); }
    bool fullColorCaptureEnabled() const { return fullColorCaptureEnabled_; }
    const StreamTuning& tuning() const { return tuning_; }
    const TransportPriorityRequest& transportPriority() const { return transportPriority_; }
    const std::shared_ptr<StreamCounters>& counters() const { return counters_; }
    // The session's bulk budget; null when the environment makes none.
    const std::shared_ptr<MediaResourceBudgetLink>& resourceBudget() const { return resourceBudget_; }
    const std::shared_ptr<VideoFeedbackContext>& videoFeedback() const { return videoFeedback_; }
    const std::shared_ptr<TransferEffectLease>& fileReceiveLease() const { return fileReceiveLease_; }
    bool remoteDescriptionReady() const { return remoteDescriptionReady_; }  // main
    bool restartPending() const { return restartPending_; }                  // main
    bool dtlsRejected() const { return dtlsRejected_; }                      // main
    std::size_t queuedCandidates() const { return candidates_.size(); }     // main
    std::optional<H264FrameBudget> receivingBudget() const MORLANE_EXCLUDES(captureLock_);
    std::vector<LocalPathInterface> linkInterfaces() const { return linkInterfaces_; }  // main
    bool localPathAuthorized() const MORLANE_EXCLUDES(localRouteLock_);
    // Runs `work` and answers true only when, just before it, the peer was not closed, a proven
    // local link (if any) was authorized and the control channel open; otherwise answers false
    // without running it. No lock is held while `work` runs.
    bool runIfInputRoutable(const std::function<void()>& work) MORLANE_EXCLUDES(localRouteLock_) {
        return channels_->runIfInputRoutable(work);
    }
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection() const MORLANE_EXCLUDES(connectionLock_);
    rtc::scoped_refptr<webrtc::DataChannelInterface> controlChannel() const { return channels_->controlChannel(); }
    rtc::scoped_refptr<webrtc::DataChannelInterface> fileChannel() const { return channels_->fileChannel(); }
    rtc::scoped_refptr<webrtc::DataChannelInterface> pointerChannel() const { return channels_->pointerChannel(); }
    rtc::scoped_refptr<webrtc::DataChannelInterface> refinementChannel() const { return channels_->refinementChannel(); }
    bool hasSystemAudioDevice() const MORLANE_EXCLUDES(audioLifetimeLock_);

    // The ICE configuration construction builds (also used by updateICEServers).
    static webrtc::PeerConnectionInterface::IceServers iceServers(const std::vector<ICEServerConfiguration>& servers);

    // Marks the local path unauthorised; true when it had ever been authorised. Any thread.
    bool cutLocalPath() MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);

    // System audio. The wish to send it (the user's setting with the session's state); the device
    // gets consent only while audio is also permitted (not closed, local-path gate open). Any thread.
    void setSystemAudioEnabled(bool enabled) MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);
    // Whether the device exists and has consent.
    bool systemAudioConsent() const MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);
    // A new capture epoch of the device; 0 when none can begin (closed, gate shut, no device).
    std::uint64_t beginSystemAudioCapture() MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);
    void endSystemAudioCapture(std::uint64_t epoch) MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);
    // One captured packet of `epoch`, submitted under the route and audio locks while audio is
    // permitted; false when refused. Capture queue.
    bool submitSystemAudio(const SystemAudioPacket& packet, std::uint64_t epoch)
        MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);

    // For tests that drive the observer events directly (signalling thread in production).
    webrtc::PeerConnectionObserver& observer();

private:
    class Observer;
    class ChannelPeer;

    rtc::Thread* signalingThread() const;
    // Runs `task` on the signalling thread and waits for it (in place when already there).
    void onSignaling(rtc::FunctionView<void()> task) const;
    bool gateOpen() const { return !localLink_ || localPathOpen_.load(); }
    // The stored control channel opened (main).
    void controlChannelOpened();

    PeerMedia(const Options& options, const Environment& environment);
    void construct(const Options& options);
    bool configureRepairPreferences();
    void setLocal(std::unique_ptr<webrtc::SessionDescriptionInterface> description, std::optional<std::string> error);
    void remoteApplied(const MediaSignal& signal, bool isOffer, std::optional<std::string> error);
    void fail();
    void report(const std::string& word);
    void post(std::function<void(PeerMedia&)> task);
    double uptime() const;
    void publishConnectedIfReady();
    bool pushLocked(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs, double displayMs,
                    const std::optional<ExactVideoTiming>& exactTiming) MORLANE_REQUIRES(captureLock_);
    void forwardRemoteVideo(rtc::scoped_refptr<webrtc::VideoTrackInterface> track);
    bool audioPermittedLocked() const MORLANE_REQUIRES(localRouteLock_, audioLifetimeLock_);
    // Enables "mac-system-output" exactly while audio is permitted and consented; on main.
    void refreshAudioTracks() MORLANE_EXCLUDES(localRouteLock_, audioLifetimeLock_);
    SenderRateControl::Inputs senderInputs() const MORLANE_EXCLUDES(captureLock_);
    void reapplySenderRate();
    // Runs `use` with the connection's rate link; false (nothing run) without a connection.
    bool withRateLink(const std::function<void(SenderRateLink&)>& use);
    bool provenLocal() const MORLANE_EXCLUDES(localRouteLock_);
    void publishStreamStatistics(const std::vector<StreamStatsEntry>& entries);
    void requestStatistics(StatisticsSampler::Answer answer);

    // Observer events (signalling thread, hop to main where needed).
    void signalingChanged(webrtc::PeerConnectionInterface::SignalingState state);
    void iceConnectionChanged(webrtc::PeerConnectionInterface::IceConnectionState state);
    void standardizedIceChanged(webrtc::PeerConnectionInterface::IceConnectionState state);
    void connectionChanged(webrtc::PeerConnectionInterface::PeerConnectionState state);
    void selectedPairChanged(const std::string& reason);
    void candidateGenerated(const webrtc::IceCandidateInterface* candidate);
    void trackAdded(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver);

    const bool isHost_;
    const bool nativeDesktopCodecs_;
    const bool forceRelay_;
    const std::optional<ProvenLocalLink> localLink_;
    const Environment environment_;
    Executor& main_;
    Defaults& defaults_;
    const Clock& clock_;

    std::shared_ptr<TransferEffectLease> fileReceiveLease_ = TransferEffectLease::make();
    std::shared_ptr<StreamCounters> counters_;
    std::shared_ptr<MediaResourceBudgetLink> resourceBudget_;
    std::unique_ptr<SerialQueue> linkQueue_;
    std::unique_ptr<PathMonitor> linkMonitor_;
    std::vector<LocalPathInterface> linkInterfaces_;  // main
    std::shared_ptr<HostFrameTimingLog> frameTimingLog_;
    std::shared_ptr<FrameTimingReceiver> frameTimingReceiver_;
    StreamTuning tuning_;
    std::shared_ptr<HEVCRun> hevcRun_;
    TransportPriorityRequest transportPriority_;
    std::shared_ptr<VideoFeedbackContext> videoFeedback_;
    std::shared_ptr<TextClarityContext> textClarity_;
    bool fullColorCaptureEnabled_ = false;

    std::unique_ptr<Observer> observer_;
    // The data channels, made by construction and reaching this object only through
    // channelPeer_, which they hold weakly (a reference shares this object's ownership).
    std::unique_ptr<ChannelPeer> channelPeer_;
    std::shared_ptr<PeerDataChannels> channels_;

    // The connection and the session's factory: copied out under this leaf lock, then used.
    mutable Mutex connectionLock_;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> sessionVideoFactory_ MORLANE_GUARDED_BY(connectionLock_);
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> sessionAudioFactory_ MORLANE_GUARDED_BY(connectionLock_);
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_ MORLANE_GUARDED_BY(connectionLock_);
    rtc::scoped_refptr<webrtc::VideoTrackInterface> video_ MORLANE_GUARDED_BY(connectionLock_);

    mutable Mutex localRouteLock_ MORLANE_ACQUIRED_BEFORE(audioLifetimeLock_);
    bool localPathAuthorized_ MORLANE_GUARDED_BY(localRouteLock_) = false;
    bool localPathEverAuthorized_ MORLANE_GUARDED_BY(localRouteLock_) = false;
    // A copy of localPathAuthorized_ for the frame path, which takes no other lock inside captureLock.
    std::atomic<bool> localPathOpen_{false};

    mutable Mutex audioLifetimeLock_;
    bool audioClosed_ MORLANE_GUARDED_BY(audioLifetimeLock_) = false;
    rtc::scoped_refptr<SessionAudioDevice> systemAudioDevice_ MORLANE_GUARDED_BY(audioLifetimeLock_);
    rtc::scoped_refptr<webrtc::AudioTrackInterface> systemAudioTrack_ MORLANE_GUARDED_BY(audioLifetimeLock_);
    rtc::scoped_refptr<webrtc::AudioTrackInterface> remoteAudioTrack_ MORLANE_GUARDED_BY(audioLifetimeLock_);

    std::string lastRoute_ = "Route pending";  // main

    // Main only.
    bool remoteDescriptionReady_ = false;
    std::vector<MediaSignal> candidates_;  // remote candidates before the remote description
    bool restartPending_ = false;
    double restartGraceUntil_ = 0;
    bool dtlsRejected_ = false;
    bool connectedPublished_ = false;
    std::optional<double> localPathStartedAt_;
    SenderRateControl rate_;
    StreamQuality streamQuality_ = StreamQuality::balanced;
    std::optional<double> displayRefreshHz_;
    std::optional<std::string> captureDisplay_;
    std::unique_ptr<StatisticsSampler> statistics_;
    std::optional<std::string> selectedLocalAddress_;
    std::optional<std::string> selectedLocalCandidateType_;
    std::optional<std::string> lastPairLog_;
    std::optional<StreamStatsSample> previousSample_;
    GuestTransportSampler guestTransportSampler_;
    TransportUsageSampler transportUsageSampler_;
    std::optional<HostStreamSummary> latestHostSummary_;
    std::optional<BusyState> busyState_;
    std::optional<std::string> governorStatus_;
    bool governorShedding_ = false;
    std::optional<CaptureRegion> captureRegion_;
    std::optional<double> captureSharpness_;

    // Signalling thread only.
    std::atomic<int> standardizedICE_{0};

    mutable Mutex captureLock_;
    rtc::scoped_refptr<ScreenVideoSource> source_ MORLANE_GUARDED_BY(captureLock_);
    std::function<std::shared_ptr<const PixelBuffer>(std::shared_ptr<const PixelBuffer>, std::int64_t)> frameTransform_
        MORLANE_GUARDED_BY(captureLock_);
    std::optional<H264FrameBudget> receivingBudget_ MORLANE_GUARDED_BY(captureLock_);
    std::optional<SenderOutputFormat> adaptedFormat_ MORLANE_GUARDED_BY(captureLock_);
    std::optional<LadderState> ladderState_ MORLANE_GUARDED_BY(captureLock_);
    std::int64_t targetFPS_ MORLANE_GUARDED_BY(captureLock_) = 60;
    std::atomic<bool> closed_{false};  // written under captureLock_, read anywhere
};

}  // namespace morlane
