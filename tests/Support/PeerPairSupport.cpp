/*
 * Connects two WebRTC peers inside one process by handing session descriptions and ICE candidates
 * across in direct calls. The factory runs on three shared threads, and PeerPair creates one
 * connection for each PeerSide from it. negotiate() turns the asynchronous create and set
 * operations into blocking steps by waiting on an Event in each observer. Candidates take their
 * own path, from OnIceCandidate on one side to addCandidate on the other, and queue there until
 * negotiate() calls remoteDescriptionSet(). Because negotiate() blocks, it must not run on the
 * signalling thread, which delivers the callbacks it waits for.
 */
#include "Support/PeerPairSupport.hpp"

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <rtc_base/logging.h>

namespace morlane::testing {

WebRtcThreads& WebRtcThreads::shared() {
    // The object is never deleted, so the threads outlast any factory still using them at exit.
    // Initialization of a local static is thread-safe, so concurrent first callers get the same
    // threads.
    static WebRtcThreads* threads = [] {
        rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
        auto* t = new WebRtcThreads;
        // This thread needs a socket server because it waits on sockets as well as on posted
        // tasks.
        t->network = rtc::Thread::CreateWithSocketServer();
        t->network->SetName("webrtc.network", nullptr);
        t->network->Start();
        t->worker = rtc::Thread::Create();
        t->worker->SetName("webrtc.worker", nullptr);
        t->worker->Start();
        t->signaling = rtc::Thread::Create();
        t->signaling->SetName("webrtc.signaling", nullptr);
        t->signaling->Start();
        return t;
    }();
    return *threads;
}

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool Event::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping and after each wake-up, so an earlier set() is not missed
    // and a spurious wake-up does not end the wait. Nothing clears the flag, so later waits return
    // at once.
    return cv_.wait_for(lock, timeout, [this] { return set_; });
}

bool Event::isSet() {
    std::lock_guard lock(mutex_);
    return set_;
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> makeFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> encoders,
    std::unique_ptr<webrtc::VideoDecoderFactory> decoders) {
    auto& threads = WebRtcThreads::shared();
    // A null argument selects the built-in codecs, so a test can replace the encoders or the
    // decoders alone.
    if (!encoders) encoders = webrtc::CreateBuiltinVideoEncoderFactory();
    if (!decoders) decoders = webrtc::CreateBuiltinVideoDecoderFactory();
    auto factory = webrtc::CreatePeerConnectionFactory(
        threads.network.get(), threads.worker.get(), threads.signaling.get(), nullptr,
        webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
        std::move(encoders), std::move(decoders), nullptr, nullptr);
    if (factory) {
        // Loopback is allowed so that the pair also connects in a network namespace with only lo.
        webrtc::PeerConnectionFactoryInterface::Options options;
        options.network_ignore_mask = 0;
        factory->SetOptions(options);
    }
    return factory;
}

void PeerSide::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    if (onDataChannel) onDataChannel(channel);
}

void PeerSide::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    if (onTrack) onTrack(transceiver);
}

void PeerSide::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) connected.set();
}

void PeerSide::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
    std::string sdp;
    // The candidate is only lent for the callback. Writing it as SDP text and parsing it again
    // gives the other side an object it can own and queue; one that does not parse is dropped.
    candidate->ToString(&sdp);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> copy(
        webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), sdp, &error));
    if (copy && other) other->addCandidate(std::move(copy));
}

void PeerSide::addCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
    {
        // Check and push share the mutex with the swap in remoteDescriptionSet(), so a candidate
        // is either queued before the swap or applied directly, and cannot be stranded in the
        // queue.
        std::lock_guard lock(mutex_);
        if (!remoteSet_) {
            pending_.push_back(std::move(candidate));
            return;
        }
    }
    connection->AddIceCandidate(candidate.get());
}

void PeerSide::remoteDescriptionSet() {
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> queued;
    {
        std::lock_guard lock(mutex_);
        remoteSet_ = true;
        // Taking the queue out lets AddIceCandidate run without the mutex. That call is carried
        // out on the signalling thread, which may itself be waiting for the mutex in
        // addCandidate(), so holding it could deadlock.
        queued.swap(pending_);
    }
    for (auto& c : queued) connection->AddIceCandidate(c.get());
}

namespace {

// A failure also raises `done` but leaves `description` null, so create() returns null at once
// instead of after the timeout.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    std::unique_ptr<webrtc::SessionDescriptionInterface> description;
    Event done;
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
        description.reset(desc);
        done.set();
    }
    void OnFailure(webrtc::RTCError) override { done.set(); }
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
public:
    bool ok = false;
    Event done;
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { finish(error); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { finish(error); }

private:
    void finish(const webrtc::RTCError& error) {
        // The result is stored before the event is raised, so the waiter sees the finished value.
        ok = error.ok();
        done.set();
    }
};

std::unique_ptr<webrtc::SessionDescriptionInterface> create(webrtc::PeerConnectionInterface& pc, bool offer) {
    // The observer is reference counted, so a callback that arrives after the timeout still has a
    // live object to write to.
    auto observer = rtc::make_ref_counted<CreateObserver>();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
        pc.CreateOffer(observer.get(), options);
    } else {
        pc.CreateAnswer(observer.get(), options);
    }
    if (!observer->done.wait()) return nullptr;
    return std::move(observer->description);
}

bool setLocal(webrtc::PeerConnectionInterface& pc, std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    auto observer = rtc::make_ref_counted<SetObserver>();
    pc.SetLocalDescription(std::move(desc), rtc::scoped_refptr<webrtc::SetLocalDescriptionObserverInterface>(observer));
    // `ok` is read only after a successful wait; after a timeout the callback could still be
    // writing it.
    return observer->done.wait() && observer->ok;
}

bool setRemote(webrtc::PeerConnectionInterface& pc, std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    auto observer = rtc::make_ref_counted<SetObserver>();
    pc.SetRemoteDescription(std::move(desc),
                            rtc::scoped_refptr<webrtc::SetRemoteDescriptionObserverInterface>(observer));
    return observer->done.wait() && observer->ok;
}

// Setting a description consumes it, so a round trip through SDP text makes the second one that
// the other side needs.
std::unique_ptr<webrtc::SessionDescriptionInterface> copyOf(const webrtc::SessionDescriptionInterface& desc) {
    std::string sdp;
    desc.ToString(&sdp);
    return webrtc::CreateSessionDescription(desc.GetType(), sdp);
}

}  // namespace

PeerPair::PeerPair(rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory)
    : caller_(std::make_unique<PeerSide>()), callee_(std::make_unique<PeerSide>()) {
    caller_->other = callee_.get();
    callee_->other = caller_.get();
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (auto* side : {caller_.get(), callee_.get()}) {
        // The connection keeps a plain pointer to `side` as its observer, so the side must outlive
        // it. On failure `connection` stays null and negotiate() returns false.
        auto result = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(side));
        if (result.ok()) side->connection = result.MoveValue();
    }
}

PeerPair::~PeerPair() {
    // Both connections are closed before either is released, because a callback on one side can
    // reach the other's connection through `other`.
    for (auto* side : {caller_.get(), callee_.get()}) {
        if (side->connection) side->connection->Close();
    }
    caller_->connection = nullptr;
    callee_->connection = nullptr;
}

bool PeerPair::negotiate() {
    if (!caller_->connection || !callee_->connection) return false;
    auto offer = create(*caller_->connection, true);
    if (!offer) return false;
    // The copy has to be made before the offer is moved into setLocal().
    auto offerCopy = copyOf(*offer);
    if (!setLocal(*caller_->connection, std::move(offer))) return false;
    if (!setRemote(*callee_->connection, std::move(offerCopy))) return false;
    auto answer = create(*callee_->connection, false);
    if (!answer) return false;
    auto answerCopy = copyOf(*answer);
    if (!setLocal(*callee_->connection, std::move(answer))) return false;
    // The callee has had the offer for a while, but its queue opens only now that its own answer
    // is set too. An earlier return leaves the queue closed.
    callee_->remoteDescriptionSet();
    if (!setRemote(*caller_->connection, std::move(answerCopy))) return false;
    caller_->remoteDescriptionSet();
    return true;
}

}  // namespace morlane::testing
