#include "RemoteShared/Media/PeerMedia.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <p2p/base/port.h>
#include <rtc_base/ref_counted_object.h>

#include "Foundation/Log.hpp"
#include "RemoteShared/Media/MediaRoute.hpp"
#include "RemoteShared/Media/VideoCodecFactories.hpp"
#include "RemoteShared/Media/WebRtcRuntime.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"
#include "RemoteShared/Video/NativeHEVC444Capability.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"

namespace morlane {

namespace {

constexpr std::size_t kCandidateLimit = 8192;
constexpr std::size_t kDescriptionLimit = 98304;
constexpr std::size_t kQueuedCandidateLimit = 128;
constexpr double kRestartGraceSeconds = 15;

const Log& sessionLog() {
    static const Log log("session");
    return log;
}

double hostClockMs() { return std::chrono::duration<double, std::milli>(Clock::system().uptime()).count(); }

// WebRTC's one-shot observers as lambdas.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    using Done = std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>, std::optional<std::string>)>;
    static rtc::scoped_refptr<CreateObserver> make(Done done) {
        return rtc::scoped_refptr<CreateObserver>(new rtc::RefCountedObject<CreateObserver>(std::move(done)));
    }
    void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
        done_(std::unique_ptr<webrtc::SessionDescriptionInterface>(description), std::nullopt);
    }
    void OnFailure(webrtc::RTCError error) override { done_(nullptr, std::string(error.message())); }

protected:
    explicit CreateObserver(Done done) : done_(std::move(done)) {}

private:
    Done done_;
};

// A description-applied observer (local or remote) as a lambda.
template <class Interface>
class AppliedObserver : public Interface {
public:
    using Done = std::function<void(webrtc::RTCError)>;
    void complete(webrtc::RTCError error) { done_(std::move(error)); }

protected:
    explicit AppliedObserver(Done done) : done_(std::move(done)) {}

private:
    Done done_;
};

class SetLocalObserver : public AppliedObserver<webrtc::SetLocalDescriptionObserverInterface> {
public:
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }
    using AppliedObserver::AppliedObserver;
};

class SetRemoteObserver : public AppliedObserver<webrtc::SetRemoteDescriptionObserverInterface> {
public:
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }
    using AppliedObserver::AppliedObserver;
};

// The library's candidate for a checked candidate signal; null when the line does not parse.
std::unique_ptr<webrtc::IceCandidateInterface> makeCandidate(const MediaSignal& signal) {
    webrtc::SdpParseError error;
    return std::unique_ptr<webrtc::IceCandidateInterface>(
        webrtc::CreateIceCandidate(signal.mid.value_or(""), *signal.line, *signal.candidate, &error));
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The connection's observer: forwards every event to the peer, which may already be gone.
class PeerMedia::Observer final : public webrtc::PeerConnectionObserver {
public:
    explicit Observer(std::weak_ptr<PeerMedia> peer) : peer_(std::move(peer)) {}

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
        if (auto p = peer_.lock()) p->signalingChanged(state);
    }
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
        if (auto p = peer_.lock()) {
            p->channels_->adopt(std::move(channel));
        } else {
            channel->Close();
        }
    }
    void OnRenegotiationNeeded() override {}
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
        if (auto p = peer_.lock()) p->iceConnectionChanged(state);
    }
    void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
        if (auto p = peer_.lock()) p->standardizedIceChanged(state);
    }
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
        if (auto p = peer_.lock()) p->connectionChanged(state);
    }
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
        if (auto p = peer_.lock()) p->candidateGenerated(candidate);
    }
    void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>&) override {}
    void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
        if (auto p = peer_.lock()) p->selectedPairChanged(event.reason);
    }
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
        if (auto p = peer_.lock()) p->trackAdded(std::move(transceiver));
    }

private:
    std::weak_ptr<PeerMedia> peer_;
};

// What the data channels see of this peer. It lives inside the peer, and the channels reach it
// through a reference that shares the peer's ownership: while they hold it, the peer lives.
class PeerMedia::ChannelPeer final : public PeerDataChannels::Peer {
public:
    explicit ChannelPeer(PeerMedia& media) : media_(media) {}

    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection() const override { return media_.connection(); }
    void onSignaling(rtc::FunctionView<void()> task) const override { media_.onSignaling(task); }
    bool closed() const override { return media_.closed(); }
    LocalPath localPath() const override {
        if (!media_.localLink_) return {};
        MutexLock hold(media_.localRouteLock_);
        return {media_.localPathAuthorized_, media_.localPathEverAuthorized_};
    }
    bool localPathOpen() const override { return media_.gateOpen(); }

    void controlOpened() override { media_.controlChannelOpened(); }
    void report(const std::string& word) override { media_.report(word); }
    void controlMessage(const Bytes& message) override {
        if (media_.onControl) media_.onControl(message);
    }
    void pointerMessage(const Bytes& message) override {
        if (media_.onPointerMessage) media_.onPointerMessage(message);
    }
    void fileMessage(const Bytes& message) override {
        // Stays on the media engine's thread; runs only while this session's lease is active.
        media_.fileReceiveLease_->performIfActive([&] {
            if (media_.onFileMessage) media_.onFileMessage(message);
        });
    }
    void bulkBufferedAmountChanged() override {
        if (media_.onFileBufferedAmountChange) media_.onFileBufferedAmountChange();
    }

private:
    PeerMedia& media_;
};

PeerMedia::PeerMedia(const Options& options, const Environment& environment)
    : isHost_(options.isHost),
      nativeDesktopCodecs_(options.nativeDesktopCodecs),
      forceRelay_(options.forceRelay),
      localLink_(options.localLink),
      environment_(environment),
      main_(*environment.main),
      defaults_(*environment.defaults),
      clock_(environment.clock ? *environment.clock : Clock::system()) {}

std::shared_ptr<PeerMedia> PeerMedia::make(const Options& options, const Environment& environment) {
    std::shared_ptr<PeerMedia> peer(new PeerMedia(options, environment));
    peer->construct(options);
    return peer;
}

PeerMedia::~PeerMedia() {
    close();
    // The last reference may go in a task on the link queue; the queue is then stopped from
    // another thread, since a queue cannot wait for itself.
    if (linkQueue_ && linkQueue_->isCurrent()) std::thread([stopping = std::move(linkQueue_)] {}).detach();
}

double PeerMedia::uptime() const { return std::chrono::duration<double>(clock_.uptime()).count(); }

webrtc::PeerConnectionInterface::IceServers PeerMedia::iceServers(const std::vector<ICEServerConfiguration>& servers) {
    webrtc::PeerConnectionInterface::IceServers result;
    for (const auto& server : servers) {
        webrtc::PeerConnectionInterface::IceServer entry;
        entry.urls = server.urls;
        entry.username = server.username.value_or("");
        entry.password = server.credential.value_or("");
        result.push_back(std::move(entry));
    }
    return result;
}

void PeerMedia::construct(const Options& options) {
    const std::weak_ptr<PeerMedia> weak = weak_from_this();

    // Plain fields and the two defaults switches.
    counters_ = std::make_shared<StreamCounters>(!defaults_.boolValue("phoneRenderTimingDisabled").value_or(false));
    if (environment_.makeResourceBudget) {
        resourceBudget_ =
            environment_.makeResourceBudget(!defaults_.boolValue("morlaneFileFastLaneDisabled").value_or(false));
    }
    transportPriority_ = nativeDesktopCodecs_ && localLink_ ? TransportPriorityRequest{true, 3}
                                                            : TransportPriorityRequest{false, 2};
    // Encoders may hold the context after this object is gone: its clock refers to the clock only.
    textClarity_ = std::make_shared<TextClarityContext>(
        nativeDesktopCodecs_ && isHost_ && options.textClarity,
        [clock = &clock_] { return std::chrono::duration<double>(clock->uptime()).count(); });

    videoFeedback_ = VideoFeedbackContext::make(clock_, nullptr);

    tuning_ = nativeDesktopCodecs_ ? StreamTuning::current(&defaults_) : StreamTuning::legacy();

    if (nativeDesktopCodecs_ && isHost_) {
        if (tuning_.frameTiming) frameTimingLog_ = std::make_shared<HostFrameTimingLog>();
    } else if (nativeDesktopCodecs_) {
        const bool renderTimingDisabled = defaults_.boolValue("phoneRenderTimingDisabled").value_or(false);
        if (tuning_.frameTiming || !renderTimingDisabled) {
            frameTimingReceiver_ =
                std::make_shared<FrameTimingReceiver>(std::make_shared<PhoneFrameTimingLog>(!renderTimingDisabled));
        }
    }

    if (isHost_ && environment_.makePathMonitor) {
        linkMonitor_ = environment_.makePathMonitor();
        if (linkMonitor_) {
            linkQueue_ = std::make_unique<SerialQueue>("morlane.quality.link");
            linkMonitor_->start(*linkQueue_, [weak, &main = main_](const NetworkPath& path) {
                auto interfaces = localInterfaces(path);
                main.post([weak, interfaces = std::move(interfaces)] {
                    auto self = weak.lock();
                    if (self && !self->closed()) self->linkInterfaces_ = interfaces;
                });
            });
        }
    }

    // The connection's configuration.
    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    configuration.set_dscp(transportPriority_.dscp);
    configuration.type = forceRelay_ ? webrtc::PeerConnectionInterface::kRelay : webrtc::PeerConnectionInterface::kAll;
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    configuration.servers = iceServers(options.servers);

    WebRtcRuntime::prepareCodecRuntime(defaults_);

    // Codec decisions.
    const bool hevc = options.hevc ? *options.hevc
                                   : (nativeDesktopCodecs_ && environment_.hevcCapability &&
                                      environment_.hevcCapability->permits(isHost_));
    const bool hevc444 = nativeDesktopCodecs_ && (options.hevc444 ? *options.hevc444
                                                                  : environment_.hevc444Capability &&
                                                                        environment_.hevc444Capability->permits(isHost_));
    fullColorCaptureEnabled_ = isHost_ && hevc444;

    // The data channels, with the refinement pipe and its pump; they reach this object through
    // a reference that shares its ownership and is held weakly.
    channelPeer_ = std::make_unique<ChannelPeer>(*this);
    PeerDataChannels::Options channelOptions;
    channelOptions.isHost = isHost_;
    channelOptions.nativeDesktopCodecs = nativeDesktopCodecs_;
    channelOptions.fileChannel = options.fileChannel;
    channelOptions.fullColorCapture = fullColorCaptureEnabled_;
    PeerDataChannels::Environment channelEnvironment;
    channelEnvironment.main = &main_;
    channelEnvironment.clock = &clock_;
    channelEnvironment.counters = counters_;
    channelEnvironment.videoFeedback = videoFeedback_;
    channelEnvironment.resourceBudget = resourceBudget_;
    channels_ = PeerDataChannels::make(
        channelOptions, channelEnvironment,
        std::shared_ptr<PeerDataChannels::Peer>(shared_from_this(), channelPeer_.get()));

    auto run = environment_.hevcCapability ? environment_.hevcCapability->beginRun()
                                           : std::make_shared<HEVCRun>(uptime());
    if (hevc) hevcRun_ = run;

    auto reportFailed = [weak, &main = main_] {
        main.post([weak] {
            auto self = weak.lock();
            if (self && !self->closed()) self->report("failed");
        });
    };
    auto onHEVC444Failure = [capability = environment_.hevc444Capability, reportFailed] {
        if (capability) capability->failed();
        reportFailed();
    };
    auto onHEVCFailure = [capability = environment_.hevcCapability, run, reportFailed] {
        if (capability) capability->failed(*run);
        reportFailed();
    };
    auto level52 = [capability = environment_.level52Capability] {
        return capability && capability->supportsLevel52().value_or(false);
    };

    std::unique_ptr<webrtc::VideoEncoderFactory> encoders;
    std::unique_ptr<webrtc::VideoDecoderFactory> decoders;
    if (nativeDesktopCodecs_) {
        QuillboxVideoEncoderFactory::Fields e;
        e.counters = counters_;
        e.frameTiming = frameTimingLog_;
        e.hevc = hevc;
        e.hevc444 = hevc444;
        e.onHEVC444Failure = onHEVC444Failure;
        e.onHEVCFailure = onHEVCFailure;
        e.videoFeedback = videoFeedback_;
        e.preferLTR = options.videoLTR;
        e.textClarity = textClarity_;
        e.supportsLevel52 = level52;
        e.encoderRestart = [] { return StreamTuning::current().encoderRestart; };
        encoders = std::make_unique<QuillboxVideoEncoderFactory>(std::move(e));
        QuillboxVideoDecoderFactory::Fields d;
        d.frameTiming = frameTimingReceiver_ ? frameTimingReceiver_->log() : nullptr;
        d.hevc = hevc;
        d.hevc444 = hevc444;
        d.onHEVC444Failure = onHEVC444Failure;
        d.onHEVCFailure = onHEVCFailure;
        d.videoFeedback = videoFeedback_;
        d.supportsLevel52 = level52;
        d.decodeRecovery = HEVCDecodeRecoverySwitch::isOn(defaults_);
        decoders = std::make_unique<QuillboxVideoDecoderFactory>(std::move(d));
    } else {
        encoders = webrtc::CreateBuiltinVideoEncoderFactory();
        decoders = webrtc::CreateBuiltinVideoDecoderFactory();
    }

    // The session's factory. The library's own audio device is never used: the host records
    // through its system-audio device, and a viewer gets a silent one. Audio is Opus only (this
    // build of the library leaves Opus out of its built-in audio codec list).
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    auto device = SessionAudioDevice::make();
    if (isHost_ || nativeDesktopCodecs_) {
        factory = WebRtcRuntime::makeFactory(device, webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
                                             webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
                                             std::move(encoders), std::move(decoders));
        if (factory && environment_.allowLoopback) {
            webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
            factoryOptions.network_ignore_mask = 0;
            factory->SetOptions(factoryOptions);
        }
    } else {
        factory = WebRtcRuntime::compatibleFactory(defaults_);
    }
    if (isHost_) {
        MutexLock route(localRouteLock_);
        MutexLock audio(audioLifetimeLock_);
        systemAudioDevice_ = device;
    }
    {
        MutexLock hold(connectionLock_);
        sessionVideoFactory_ = factory;
        if (isHost_) sessionAudioFactory_ = factory;
    }
    if (!factory) return;

    observer_ = std::make_unique<Observer>(weak);
    auto created = factory->CreatePeerConnectionOrError(configuration, webrtc::PeerConnectionDependencies(observer_.get()));
    if (!created.ok()) {
        sessionLog().error("{} peer connection not created: {}",
                           {pub(isHost_ ? "host" : "phone"), pub(std::string(created.error().message()))});
        return;
    }
    auto connection = created.MoveValue();
    {
        MutexLock hold(connectionLock_);
        connection_ = connection;
    }
    if (!isHost_) return;

    // Audio: the system-output track, disabled until audio is switched on.
    cricket::AudioOptions audioOptions;
    audioOptions.echo_cancellation = false;
    audioOptions.auto_gain_control = false;
    audioOptions.noise_suppression = false;
    audioOptions.highpass_filter = false;
    auto audioTrack = factory->CreateAudioTrack("mac-system-output", factory->CreateAudioSource(audioOptions).get());
    audioTrack->set_enabled(false);
    {
        MutexLock route(localRouteLock_);
        MutexLock audio(audioLifetimeLock_);
        systemAudioTrack_ = audioTrack;
    }
    webrtc::RtpTransceiverInit sendOnly;
    sendOnly.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    connection->AddTransceiver(audioTrack, sendOnly);

    // Video: the screen-cast source and its "desktop" track.
    auto source = ScreenVideoSource::make();
    {
        MutexLock hold(captureLock_);
        source_ = source;
    }
    auto videoTrack = factory->CreateVideoTrack("desktop", source.get());
    {
        MutexLock hold(connectionLock_);
        video_ = videoTrack;
    }
    connection->AddTransceiver(videoTrack, sendOnly);

    // The control channel, and the file channel when asked.
    channels_->openHostChannels(connection);
}

rtc::Thread* PeerMedia::signalingThread() const { return WebRtcRuntime::shared().signaling(); }

void PeerMedia::onSignaling(rtc::FunctionView<void()> task) const {
    // The engine refuses a blocking call from its signalling thread to itself: run in place.
    auto* signaling = signalingThread();
    if (signaling->IsCurrent()) {
        task();
    } else {
        signaling->BlockingCall(task);
    }
}

// The stored control channel is open (main): the local-path clock and the statistics sampling
// start, and "connected" is published when everything else is ready.
void PeerMedia::controlChannelOpened() {
    localPathStartedAt_ = uptime();
    startDiagnostics();
    publishConnectedIfReady();
}

bool PeerMedia::authorizeLocalPath() {
    {
        MutexLock hold(localRouteLock_);
        if (localPathEverAuthorized_ && !localPathAuthorized_) return false;
        localPathAuthorized_ = true;
        localPathEverAuthorized_ = true;
        localPathOpen_.store(true);
    }
    channels_->releaseHeldControl();
    publishConnectedIfReady();
    return true;
}

void PeerMedia::post(std::function<void(PeerMedia&)> task) {
    main_.post([weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

void PeerMedia::report(const std::string& word) {
    if (onState) onState(word);
}

void PeerMedia::fail() { report("failed"); }

rtc::scoped_refptr<webrtc::PeerConnectionInterface> PeerMedia::connection() const {
    MutexLock hold(connectionLock_);
    return connection_;
}

bool PeerMedia::hasSystemAudioDevice() const {
    MutexLock hold(audioLifetimeLock_);
    return systemAudioDevice_ != nullptr;
}

bool PeerMedia::localPathAuthorized() const {
    MutexLock hold(localRouteLock_);
    return localPathAuthorized_;
}

std::optional<H264FrameBudget> PeerMedia::receivingBudget() const {
    MutexLock hold(captureLock_);
    return receivingBudget_;
}

webrtc::PeerConnectionObserver& PeerMedia::observer() { return *observer_; }

bool PeerMedia::configureRepairPreferences() {
    if (closed()) return false;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    {
        MutexLock hold(connectionLock_);
        factory = sessionVideoFactory_;
        connection = connection_;
    }
    if (!factory || !connection) return false;
    const bool keepAll = !isHost_ && nativeDesktopCodecs_ && !localLink_;
    const auto capabilities = isHost_ ? factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO)
                                      : factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO);
    std::vector<webrtc::RtpCodecCapability> preferences;
    for (const auto& codec : capabilities.codecs) {
        if (!keepAll && lower(codec.name) == "flexfec-03") continue;
        preferences.push_back(codec);
    }
    auto failed = [this] {
        close();
        fail();
        return false;
    };
    if (preferences.empty()) return failed();
    bool accepted = false;
    for (const auto& transceiver : connection->GetTransceivers()) {
        if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
        const auto error = transceiver->SetCodecPreferences(preferences);
        if (!error.ok()) {
            sessionLog().error("{} codec preferences refused: {}",
                               {pub(isHost_ ? "host" : "phone"), pub(std::string(error.message()))});
            return failed();
        }
        accepted = true;
    }
    return accepted;
}

void PeerMedia::offer() {
    if (!configureRepairPreferences()) return;
    auto connection = this->connection();
    if (!connection) return;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    options.offer_to_receive_audio = 0;
    options.offer_to_receive_video = 0;
    connection->CreateOffer(
        CreateObserver::make([weak = weak_from_this(), &main = main_](
                                 std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                                 std::optional<std::string> error) {
            auto shared = std::shared_ptr<webrtc::SessionDescriptionInterface>(std::move(description));
            main.post([weak, shared, error]() mutable {
                auto self = weak.lock();
                if (!self) return;
                std::unique_ptr<webrtc::SessionDescriptionInterface> owned(shared ? shared->Clone().release() : nullptr);
                self->setLocal(std::move(owned), error);
            });
        })
            .get(),
        options);
}

void PeerMedia::setLocal(std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                         std::optional<std::string> error) {
    if (closed() || !description || error) {
        fail();
        return;
    }
    auto connection = this->connection();
    if (!connection) return;
    const bool isOffer = description->GetType() == webrtc::SdpType::kOffer;
    std::string sdp;
    description->ToString(&sdp);
    connection->SetLocalDescription(
        std::move(description),
        rtc::make_ref_counted<SetLocalObserver>([weak = weak_from_this(), &main = main_, isOffer, sdp](webrtc::RTCError result) {
            const bool ok = result.ok();
            main.post([weak, ok, isOffer, sdp] {
                auto self = weak.lock();
                if (!self || self->closed()) return;
                if (!ok) {
                    self->fail();
                    return;
                }
                MediaSignal signal;
                signal.kind = isOffer ? "offer" : "answer";
                signal.sdp = sdp;
                if (self->onSignal) self->onSignal(signal);
            });
        }));
}

void PeerMedia::receive(const MediaSignal& signal) {
    if (closed()) return;
    auto connection = this->connection();
    if (!connection) return;

    if (signal.kind == "candidate") {
        if (!signal.candidate || signal.candidate->size() > kCandidateLimit || !signal.line || *signal.line < 0 ||
            *signal.line > 15) {
            fail();
            return;
        }
        if (localLink_ && !LocalMediaRoute::allows(*signal.candidate, localLink_->peerAddress)) return;
        if (remoteDescriptionReady_) {
            auto rejected = [weak = weak_from_this(), &main = main_] {
                main.post([weak] {
                    auto self = weak.lock();
                    if (self && self->uptime() >= self->restartGraceUntil_) self->fail();
                });
            };
            auto candidate = makeCandidate(signal);
            if (!candidate) {
                rejected();
                return;
            }
            connection->AddIceCandidate(std::move(candidate), [rejected](webrtc::RTCError error) {
                if (!error.ok()) rejected();
            });
            return;
        }
        if (candidates_.size() >= kQueuedCandidateLimit) {
            fail();
            return;
        }
        candidates_.push_back(signal);
        return;
    }

    if (signal.kind == "offer" || signal.kind == "answer") {
        if (!signal.sdp || signal.sdp->size() > kDescriptionLimit ||
            signal.sdp->find("a=fingerprint:sha-256 ") == std::string::npos) {
            fail();
            return;
        }
        const bool isOffer = signal.kind == "offer";
        if (isOffer && remoteDescriptionReady_) {
            if (localLink_) {
                fail();
                return;
            }
            restartGraceUntil_ = uptime() + kRestartGraceSeconds;
        }
        remoteDescriptionReady_ = false;
        webrtc::SdpParseError parseError;
        auto description = webrtc::CreateSessionDescription(isOffer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer,
                                                            *signal.sdp, &parseError);
        if (!description) {
            fail();
            return;
        }
        connection->SetRemoteDescription(
            std::move(description),
            rtc::make_ref_counted<SetRemoteObserver>([weak = weak_from_this(), &main = main_, signal, isOffer](webrtc::RTCError result) {
                std::optional<std::string> error;
                if (!result.ok()) error = std::string(result.message());
                main.post([weak, signal, isOffer, error] {
                    if (auto self = weak.lock()) self->remoteApplied(signal, isOffer, error);
                });
            }));
        return;
    }
    fail();
}

void PeerMedia::remoteApplied(const MediaSignal& signal, bool isOffer, std::optional<std::string> error) {
    if (closed() || error) {
        fail();
        return;
    }
    const std::string& sdp = *signal.sdp;
    {
        MutexLock hold(captureLock_);
        receivingBudget_ = H264FrameBudget::receivingLimit(sdp);
        adaptedFormat_.reset();
    }
    if (resourceBudget_) resourceBudget_->remoteDescriptionApplied(sdp);
    remoteDescriptionReady_ = true;
    configureNativeSender();
    auto connection = this->connection();
    if (!connection) return;
    auto queued = std::move(candidates_);
    candidates_.clear();
    for (const auto& early : queued) {
        if (auto candidate = makeCandidate(early)) {
            connection->AddIceCandidate(std::move(candidate), [](webrtc::RTCError) {});
        }
    }

    if (isOffer) {
        if (!configureRepairPreferences()) return;
        webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
        options.offer_to_receive_audio = 1;
        options.offer_to_receive_video = 1;
        connection->CreateAnswer(
            CreateObserver::make([weak = weak_from_this(), &main = main_](
                                     std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                                     std::optional<std::string> failure) {
                auto shared = std::shared_ptr<webrtc::SessionDescriptionInterface>(std::move(description));
                main.post([weak, shared, failure] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(shared ? shared->Clone().release()
                                                                                      : nullptr);
                    self->setLocal(std::move(owned), failure);
                });
            })
                .get(),
            options);
    }
    // The signalling state became stable just before this completion arrived, when the
    // description was not yet marked ready: a restart asked for meanwhile runs now.
    if (!isOffer && restartPending_ && connection->signaling_state() == webrtc::PeerConnectionInterface::kStable) {
        restartICE();
    }
    for (const auto& receiver : connection->GetReceivers()) {
        auto track = receiver->track();
        if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
            forwardRemoteVideo(rtc::scoped_refptr<webrtc::VideoTrackInterface>(
                static_cast<webrtc::VideoTrackInterface*>(track.get())));
            break;
        }
    }
}

void PeerMedia::forwardRemoteVideo(rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
    if (localLink_ && !localPathAuthorized()) return;
    if (onRemoteVideo) onRemoteVideo(std::move(track));
}

bool PeerMedia::updateICEServers(const std::vector<ICEServerConfiguration>& servers) {
    if (closed()) return false;
    auto connection = this->connection();
    if (!connection) return false;
    auto configuration = connection->GetConfiguration();
    configuration.servers = iceServers(servers);
    return connection->SetConfiguration(configuration).ok();
}

bool PeerMedia::restartICE() {
    if (!isHost_ || closed()) return false;
    auto connection = this->connection();
    if (!connection) return false;
    if (remoteDescriptionReady_ && connection->signaling_state() == webrtc::PeerConnectionInterface::kStable) {
        restartPending_ = false;
        restartGraceUntil_ = uptime() + kRestartGraceSeconds;
        remoteDescriptionReady_ = false;
        connection->RestartIce();
        offer();
        return true;
    }
    restartPending_ = true;
    return false;
}

bool PeerMedia::cutLocalPath() {
    // The cut runs on the signalling thread, where every gated send checks the gate and sends
    // in one step: no send can pass between a cut and its effect.
    if (!signalingThread()->IsCurrent()) {
        bool ever = false;
        onSignaling([&] { ever = cutLocalPath(); });
        return ever;
    }
    bool ever = false;
    {
        MutexLock route(localRouteLock_);
        localPathAuthorized_ = false;
        localPathOpen_.store(false);
        ever = localPathEverAuthorized_;
        MutexLock audio(audioLifetimeLock_);
        // Consent is the device's own state, not a WebRTC call; withdrawing it waits for a
        // delivery in progress, so no packet of the running capture follows the cut.
        if (systemAudioDevice_) systemAudioDevice_->setConsent(false);
    }
    refreshAudioTracks();
    return ever;
}

// Observer events.

void PeerMedia::signalingChanged(webrtc::PeerConnectionInterface::SignalingState state) {
    if (state != webrtc::PeerConnectionInterface::kStable) return;
    post([](PeerMedia& self) {
        if (!self.closed() && self.restartPending_) self.restartICE();
    });
}

void PeerMedia::trackAdded(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    auto track = transceiver->receiver()->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> video(static_cast<webrtc::VideoTrackInterface*>(track.get()));
    post([video](PeerMedia& self) { self.forwardRemoteVideo(video); });
}

void PeerMedia::iceConnectionChanged(webrtc::PeerConnectionInterface::IceConnectionState state) {
    const int number = static_cast<int>(state);
    sessionLog().info("{} ICE connection state {} (0 new,1 checking,2 connected,3 completed,4 failed,5 disconnected,6 closed)",
                      {pub(isHost_ ? "host" : "phone"), pub(std::to_string(number))});
    using S = webrtc::PeerConnectionInterface::IceConnectionState;
    if (state == S::kIceConnectionChecking) {
        if (!localLink_) return;
        const bool ever = cutLocalPath();
        post([ever](PeerMedia& self) {
            if (!self.closed() && ever) self.fail();
        });
        return;
    }
    if (state == S::kIceConnectionFailed || state == S::kIceConnectionDisconnected || state == S::kIceConnectionClosed) {
        if (localLink_) cutLocalPath();
        post([state](PeerMedia& self) {
            if (state == S::kIceConnectionDisconnected) {
                if (self.uptime() < self.restartGraceUntil_) return;
                self.report("disconnected");
            } else {
                self.report(state == S::kIceConnectionFailed ? "failed" : "closed");
            }
        });
    }
}

void PeerMedia::selectedPairChanged(const std::string& reason) {
    const std::string role = isHost_ ? "host" : "phone";
    sessionLog().info("{} selected candidate pair changed: reason={}", {pub(role), pub(reason)});
    // The route is named by the next statistics sample (once it passed the local-path check),
    // never by the event itself.
    if (!localLink_) return;
    if (cutLocalPath()) {
        sessionLog().error("{} media failed: selected pair changed after local authorization", {pub(role)});
        post([](PeerMedia& self) {
            if (!self.closed()) self.fail();
        });
    }
}

void PeerMedia::standardizedIceChanged(webrtc::PeerConnectionInterface::IceConnectionState state) {
    standardizedICE_.store(static_cast<int>(state));
}

void PeerMedia::connectionChanged(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    if (state != webrtc::PeerConnectionInterface::PeerConnectionState::kFailed) return;
    const int ice = standardizedICE_.load();
    if (ice == static_cast<int>(webrtc::PeerConnectionInterface::kIceConnectionFailed) ||
        ice == static_cast<int>(webrtc::PeerConnectionInterface::kIceConnectionClosed)) {
        return;
    }
    sessionLog().error("{} media failed: DTLS failed while ICE had not", {pub(isHost_ ? "host" : "phone")});
    post([](PeerMedia& self) {
        if (self.closed()) return;
        self.dtlsRejected_ = !self.connectedPublished_;
        self.fail();
    });
}

void PeerMedia::candidateGenerated(const webrtc::IceCandidateInterface* candidate) {
    std::string line;
    if (!candidate->ToString(&line)) return;
    if (localLink_ && !LocalMediaRoute::allows(line, localLink_->localAddress)) return;
    MediaSignal signal;
    signal.kind = "candidate";
    signal.candidate = line;
    if (!candidate->sdp_mid().empty()) signal.mid = candidate->sdp_mid();
    signal.line = candidate->sdp_mline_index();
    post([signal](PeerMedia& self) {
        if (!self.closed() && self.onSignal) self.onSignal(signal);
    });
}

void PeerMedia::publishConnectedIfReady() {
    if (connectedPublished_ || closed()) return;
    auto channel = controlChannel();
    if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen) return;
    if (localLink_ && !localPathAuthorized()) return;
    connectedPublished_ = true;
    report("connected");
}

// The ordered teardown.
void PeerMedia::close() {
    fileReceiveLease_->revoke();
    if (hevcRun_ && environment_.hevcCapability) environment_.hevcCapability->ended(*hevcRun_);
    if (videoFeedback_) videoFeedback_->end();

    if (channels_) channels_->endRefinement();

    if (resourceBudget_) resourceBudget_->end();
    if (linkMonitor_) linkMonitor_->cancel();
    if (main_.isCurrent()) {
        if (statistics_) statistics_->stop();
    } else {
        post([](PeerMedia& self) {
            if (self.statistics_) self.statistics_->stop();
        });
    }

    std::vector<rtc::scoped_refptr<webrtc::AudioTrackInterface>> tracks;
    {
        MutexLock route(localRouteLock_);
        MutexLock audio(audioLifetimeLock_);
        if (remoteAudioTrack_) tracks.push_back(remoteAudioTrack_);
        if (systemAudioTrack_) tracks.push_back(systemAudioTrack_);
        audioClosed_ = true;
        remoteAudioTrack_ = nullptr;
        if (systemAudioDevice_) systemAudioDevice_->setConsent(false);
        systemAudioDevice_ = nullptr;
        systemAudioTrack_ = nullptr;
    }
    if (!tracks.empty()) {
        auto disable = [tracks] {
            for (const auto& track : tracks) track->set_enabled(false);
        };
        if (main_.isCurrent()) {
            disable();
        } else {
            main_.post(disable);
        }
    }

    {
        MutexLock hold(captureLock_);
        closed_.store(true);
        source_ = nullptr;
        frameTransform_ = nullptr;
    }

    if (channels_) channels_->close();

    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    {
        MutexLock hold(connectionLock_);
        connection = std::move(connection_);
    }
    // After Close returns the connection calls its observer no more.
    if (connection) connection->Close();

    if (main_.isCurrent()) {
        candidates_.clear();
    } else {
        post([](PeerMedia& self) { self.candidates_.clear(); });
    }
    {
        MutexLock hold(connectionLock_);
        video_ = nullptr;
    }
    if (videoFeedback_) videoFeedback_->end();
    {
        MutexLock hold(connectionLock_);
        sessionVideoFactory_ = nullptr;
        sessionAudioFactory_ = nullptr;
    }
}

// The capture queue's frame path.
void PeerMedia::pushFrame(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs, double displayMs,
                          const std::optional<ExactVideoTiming>& exactTiming) {
    if (!captureLock_.try_lock()) {
        counters_->withLock([](StreamCounters::State& s) { s.snapshot.pushSkipped += 1; });
        return;
    }
    const bool pushed = pushLocked(std::move(pixels), timeStampNs, displayMs, exactTiming);
    captureLock_.unlock();
    if (pushed) {
        counters_->withLock([](StreamCounters::State& s) {
            s.snapshot.pushedFrames += 1;
            s.pushedFramesTotal += 1;
        });
    }
}

void PeerMedia::setFrameTransform(FrameTransform transform) {
    MutexLock guard(captureLock_);
    if (closed()) return;
    frameTransform_ = std::move(transform);
}

bool PeerMedia::pushLocked(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs, double displayMs,
                           const std::optional<ExactVideoTiming>& exactTiming) {
    auto gateOpen = [this] { return !localLink_ || localPathOpen_.load(); };
    if (closed() || !gateOpen() || !source_ || !pixels) return false;
    if (frameTransform_) {
        pixels = frameTransform_(std::move(pixels), timeStampNs);
        if (!pixels) return false;
    }
    if (nativeDesktopCodecs_) {
        const int rate = static_cast<int>(std::max<std::int64_t>(targetFPS_, 1));
        int width = pixels->width();
        int height = pixels->height();
        std::optional<SenderOutputFormat> wanted;
        if (!ladderState_ || ladderState_->fps >= rate) {
            if (receivingBudget_) {
                auto [w, h] = receivingBudget_->fitted(width, height, rate);
                wanted = SenderOutputFormat{w, h, rate};
            }
        } else if (receivingBudget_ || (width >= 2 && height >= 2)) {
            if (receivingBudget_) std::tie(width, height) = receivingBudget_->fitted(width, height, rate);
            auto side = [](int v, int before) { return std::min(v <= 2 ? 2 : v - v % 2, std::max(before, 2)); };
            const int ladderFps = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(ladderState_->fps, 1), rate));
            wanted = SenderOutputFormat{side(width, width), side(height, height), ladderFps};
        }
        if (wanted && wanted != adaptedFormat_) {
            source_->adaptOutputFormat(wanted->width, wanted->height, wanted->fps);
            adaptedFormat_ = wanted;
        }
    }
    if (closed() || !gateOpen()) return false;
    videoFeedback_->pushedTiming(exactTiming, pixels);
    if (frameTimingLog_) frameTimingLog_->pushed(pixels.get(), displayMs, hostClockMs());
    source_->capture(std::move(pixels), timeStampNs);
    return true;
}

}  // namespace morlane
