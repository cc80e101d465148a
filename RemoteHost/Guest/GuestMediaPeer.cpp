/*
 * Sends one guest a single video track over a WebRTC connection, with no audio, data channel or
 * incoming media. make builds the connection, offer creates the offer and passes it out through
 * onSignal once it is set locally, and receive takes the answer and the remote candidates. Frames
 * enter through pushFrame. WebRTC's callbacks hold the peer weakly and post to main_ before
 * touching signalling state, while lock_ guards the connection, source and closed flag. Failures
 * lead to endFromInside, which closes the peer on main_ and then calls onEnded.
 */
#include "RemoteHost/Guest/GuestMediaPeer.hpp"

#include <algorithm>
#include <cmath>

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <rtc_base/ref_counted_object.h>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Media/SessionAudioDevice.hpp"
#include "RemoteShared/Media/VideoCodecFactories.hpp"
#include "RemoteShared/Media/WebRtcRuntime.hpp"
#include "RemoteShared/Stats/StreamStatsEntry.hpp"

namespace morlane {

namespace {

// Gives both outcomes of CreateOffer to one callback: the description, which WebRTC hands over as
// an owning raw pointer, or null on failure.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    using Done = std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>)>;
    explicit CreateObserver(Done done) : done_(std::move(done)) {}
    void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
        done_(std::unique_ptr<webrtc::SessionDescriptionInterface>(description));
    }
    void OnFailure(webrtc::RTCError) override { done_(nullptr); }

private:
    Done done_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
public:
    explicit SetLocalObserver(std::function<void(bool)> done) : done_(std::move(done)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(error.ok()); }

private:
    std::function<void(bool)> done_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit SetRemoteObserver(std::function<void(bool)> done) : done_(std::move(done)) {}
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(error.ok()); }

private:
    std::function<void(bool)> done_;
};

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
public:
    using Done = std::function<void(const rtc::scoped_refptr<const webrtc::RTCStatsReport>&)>;
    explicit StatsCallback(Done done) : done_(std::move(done)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override { done_(report); }

private:
    Done done_;
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, as each search resumes after the last match. part must not
// be empty, or the search would never move on.
std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

// Forwards the connection's events to the peer, which may already be gone.
class GuestMediaPeer::Observer final : public webrtc::PeerConnectionObserver {
public:
    // Held weakly because the peer owns this observer; a shared pointer here would keep the peer
    // alive through its own member.
    explicit Observer(std::weak_ptr<GuestMediaPeer> peer) : peer_(std::move(peer)) {}
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>,
                    const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>&) override {
        if (auto peer = peer_.lock()) peer->streamAdded();
    }
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
        if (auto peer = peer_.lock()) {
            peer->dataChannelOpened(std::move(channel));
        } else if (channel) {
            // With the peer gone nobody else would close the channel, so it is closed here.
            channel->Close();
        }
    }
    // Ignored on purpose: an offer is made only when offer() is called.
    void OnRenegotiationNeeded() override {}
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
        if (auto peer = peer_.lock()) peer->iceConnectionChanged(state);
    }
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
        if (auto peer = peer_.lock()) peer->candidateGathered(candidate);
    }

private:
    std::weak_ptr<GuestMediaPeer> peer_;
};

// Construction takes two steps because weak_from_this gives nothing inside a constructor, and
// build needs it for the observer.
std::shared_ptr<GuestMediaPeer> GuestMediaPeer::make(Executor& main, const std::vector<ICEServerConfiguration>& servers,
                                                     std::shared_ptr<GuestCaptureLease> lease, bool allowLoopback) {
    std::shared_ptr<GuestMediaPeer> peer(new GuestMediaPeer(main, std::move(lease)));
    peer->build(servers, allowLoopback);
    return peer;
}

GuestMediaPeer::GuestMediaPeer(Executor& main, std::shared_ptr<GuestCaptureLease> lease)
    : main_(main), lease_(std::move(lease)), counters_(std::make_shared<StreamCounters>(true)) {}

// The connection is closed here, while observer_ still exists, because it calls the observer
// through a raw pointer. Weak pointers to the peer have expired by now, so events raised by Close
// are dropped.
GuestMediaPeer::~GuestMediaPeer() {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    {
        std::lock_guard hold(lock_);
        closed_ = true;
        connection = std::move(connection_);
        factory_ = nullptr;
        track_ = nullptr;
        source_ = nullptr;
    }
    if (connection) connection->Close();
}

void GuestMediaPeer::build(const std::vector<ICEServerConfiguration>& servers, bool allowLoopback) {
    // The program's own encoders with every option off: no HEVC, no 4:4:4, no long-term
    // references, no text clarity or feedback context, no frame timing.
    QuillboxVideoEncoderFactory::Fields fields;
    fields.counters = counters_;
    fields.supportsLevel52 = [] { return false; };
    fields.encoderRestart = [] { return false; };
    auto factory = WebRtcRuntime::makeFactory(
        SessionAudioDevice::make(), webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
        webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
        std::make_unique<QuillboxVideoEncoderFactory>(std::move(fields)), webrtc::CreateBuiltinVideoDecoderFactory());
    // Returning early leaves connection_ empty, which offer() later notices and answers by ending
    // the peer.
    if (!factory) return;
    if (allowLoopback) {
        webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
        // WebRTC skips loopback adapters by default; an empty mask lets both ends run on one
        // machine.
        factoryOptions.network_ignore_mask = 0;
        factory->SetOptions(factoryOptions);
    }

    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // Candidates are gathered in one round, not continually as networks come and go.
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;
    for (const auto& server : servers) {
        webrtc::PeerConnectionInterface::IceServer ice;
        ice.urls = server.urls;
        ice.username = server.username.value_or("");
        ice.password = server.credential.value_or("");
        configuration.servers.push_back(std::move(ice));
    }

    auto source = ScreenVideoSource::make();
    auto track = factory->CreateVideoTrack("guest-video", source.get());
    // Made before the connection, which takes only a raw pointer to it; the member keeps it alive.
    observer_ = std::make_unique<Observer>(weak_from_this());
    auto created = factory->CreatePeerConnectionOrError(configuration, webrtc::PeerConnectionDependencies(observer_.get()));
    if (!created.ok()) {
        std::lock_guard hold(lock_);
        factory_ = factory;
        return;
    }
    auto connection = created.MoveValue();
    webrtc::RtpTransceiverInit init;
    // The stream goes one way. receive accepts only an answer that contains the matching
    // a=recvonly.
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    auto transceiver = connection->AddTransceiver(track, init);

    // Every codec the sender has but flexible forward error correction.
    auto codecs = factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
    codecs.erase(std::remove_if(codecs.begin(), codecs.end(),
                                [](const webrtc::RtpCodecCapability& codec) {
                                    // Lowered in a copy, so the name matches in any case and the
                                    // capability itself stays as it was.
                                    std::string name = codec.name;
                                    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                                    return name == "flexfec-03";
                                }),
                 codecs.end());
    if (!codecs.empty() && transceiver.ok()) {
        // offer() refuses to start unless this succeeded, so a codec list that could not be
        // applied never reaches the guest.
        codecPreferencesApplied_ = transceiver.value()->SetCodecPreferences(codecs).ok();
    }

    // Published together at the end: until then openConnection returns null and pushFrame finds no
    // source.
    std::lock_guard hold(lock_);
    factory_ = factory;
    connection_ = connection;
    source_ = source;
    track_ = track;
}

// Hands out a counted reference, so a caller can use the connection after lock_ is released. It is
// null once closed or when build failed. Asynchronous steps keep the reference they started with
// and compare it with a fresh one; a mismatch means the peer has closed and their result is
// dropped.
rtc::scoped_refptr<webrtc::PeerConnectionInterface> GuestMediaPeer::openConnection() const {
    std::lock_guard hold(lock_);
    return closed_ ? nullptr : connection_;
}

bool GuestMediaPeer::isClosed() const {
    std::lock_guard hold(lock_);
    return closed_;
}

// Both numbers are read under one lock, so they belong to the same frame size.
std::pair<int, int> GuestMediaPeer::adaptedSize() const {
    std::lock_guard hold(lock_);
    return {adaptedWidth_, adaptedHeight_};
}

// Can be called from WebRTC's callbacks: the work is posted, so the callback returns before the
// connection is closed. Several failures may each post a task; the first closes the peer and the
// rest stop at isClosed.
void GuestMediaPeer::endFromInside() {
    main_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        // A peer whose connection was never made ends too, so its guest does not linger.
        if (!self || self->isClosed()) return;
        // Taken out first because close() clears onEnded. Calling it last means the owner hears of
        // the end after the peer is closed, and self keeps the peer alive even if the owner drops
        // its reference in the callback.
        auto ended = std::move(self->onEnded);
        self->close();
        if (ended) ended();
    });
}

void GuestMediaPeer::offer() {
    if (!codecPreferencesApplied_) {
        endFromInside();
        return;
    }
    const auto connection = openConnection();
    if (!connection) {
        // openConnection is null both for a closed peer and for one that build could not finish;
        // only the second still has to be ended.
        if (!isClosed()) endFromInside();
        return;
    }
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    // Zero for both keeps the offer from asking for incoming audio or video.
    options.offer_to_receive_audio = 0;
    options.offer_to_receive_video = 0;
    connection->CreateOffer(
        rtc::make_ref_counted<CreateObserver>(
            [weak = weak_from_this(), connection](std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
                auto self = weak.lock();
                if (!self) return;
                self->setLocal(std::move(description), connection);
            })
            .get(),
        options);
}

// Continues offer() with the created description, or null when creation failed. asked is the
// connection that made the offer.
void GuestMediaPeer::setLocal(std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                              rtc::scoped_refptr<webrtc::PeerConnectionInterface> asked) {
    // The text is copied out now because the description itself is moved into SetLocalDescription
    // below.
    std::string sdp;
    if (description) description->ToString(&sdp);
    // Only video may be offered, so an audio or data section ends the peer just as a failed
    // creation does.
    if (!description || contains(sdp, "m=audio") || contains(sdp, "m=application")) {
        endFromInside();
        return;
    }
    asked->SetLocalDescription(
        std::move(description),
        rtc::make_ref_counted<SetLocalObserver>([weak = weak_from_this(), asked, sdp](bool ok) {
            auto self = weak.lock();
            if (!self) return;
            if (!ok) {
                self->endFromInside();
                return;
            }
            // onSignal is used on main_, so the offer hops there before it goes out.
            self->main_.post([weak, asked, sdp] {
                auto peer = weak.lock();
                // After close() openConnection returns null, which differs from asked, so a late
                // completion sends nothing.
                if (!peer || peer->openConnection() != asked) return;
                // The limits are set before the guest hears of the offer, and again in
                // answerApplied.
                peer->applyCeiling();
                MediaSignal signal;
                signal.kind = "offer";
                signal.sdp = sdp;
                if (peer->onSignal) peer->onSignal(signal);
            });
        }));
}

// The result arrives later through the callback; a candidate that WebRTC refuses ends the peer.
void GuestMediaPeer::addCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate,
                                  const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& connection) {
    connection->AddIceCandidate(std::move(candidate), [weak = weak_from_this()](webrtc::RTCError error) {
        if (error.ok()) return;
        if (auto self = weak.lock()) self->endFromInside();
    });
}

// Handles one message from the guest. A closed peer ignores it; an open one either uses it or
// ends, so a malformed message is never just skipped.
void GuestMediaPeer::receive(const MediaSignal& signal) {
    const auto connection = openConnection();
    if (!connection) return;
    if (signal.kind == "candidate") {
        // A candidate needs its text and a line from 0 to 16: 16 passes, 17 ends the peer. The mid
        // may be absent, and is then passed on as an empty string, but may not exceed 32 bytes.
        if (!signal.candidate || signal.candidate->size() > maxCandidateBytes || !signal.line || *signal.line < 0 ||
            *signal.line > 16 || (signal.mid && signal.mid->size() > 32)) {
            endFromInside();
            return;
        }
        webrtc::SdpParseError error;
        std::unique_ptr<webrtc::IceCandidateInterface> candidate(
            webrtc::CreateIceCandidate(signal.mid.value_or(""), *signal.line, *signal.candidate, &error));
        if (!candidate) {
            endFromInside();
            return;
        }
        // WebRTC cannot take candidates before the remote description is set, so early ones wait
        // in candidates_ until answerApplied. The queue is bounded: when it already holds
        // maxQueuedCandidates, one more ends the peer.
        if (remoteReady_) {
            addCandidate(std::move(candidate), connection);
        } else if (candidates_.size() >= maxQueuedCandidates) {
            endFromInside();
        } else {
            candidates_.push_back(std::move(candidate));
        }
        return;
    }
    // Once an answer has been applied remoteReady_ is true, so another one falls through to the
    // end of this method and ends the peer.
    if (signal.kind == "answer" && !remoteReady_ && signal.sdp && signal.sdp->size() <= maxAnswerBytes) {
        const std::string& sdp = *signal.sdp;
        // These are plain substring tests on the whole text. The answer must have exactly one
        // video section, no audio or data section, a receive-only direction and a DTLS
        // fingerprint; two m=video sections, for example, count as 2 and are refused.
        if (!contains(sdp, "m=audio") && !contains(sdp, "m=application") && count(sdp, "m=video") == 1 &&
            contains(sdp, "a=recvonly") && contains(sdp, "a=fingerprint:")) {
            webrtc::SdpParseError error;
            auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &error);
            if (description) {
                connection->SetRemoteDescription(
                    std::move(description),
                    rtc::make_ref_counted<SetRemoteObserver>([weak = weak_from_this(), connection](bool ok) {
                        auto self = weak.lock();
                        if (!self) return;
                        // Posted because answerApplied touches remoteReady_ and candidates_, which
                        // have no lock and are kept to main_.
                        self->main_.post([weak, ok, connection] {
                            if (auto peer = weak.lock()) peer->answerApplied(ok, connection);
                        });
                    }));
                return;
            }
        }
    }
    // Reached by an unknown kind, a repeated or oversized answer, one that failed the tests above,
    // and one that WebRTC could not parse.
    endFromInside();
}

void GuestMediaPeer::answerApplied(bool ok, rtc::scoped_refptr<webrtc::PeerConnectionInterface> asked) {
    if (openConnection() != asked) return;
    if (!ok) {
        endFromInside();
        return;
    }
    // From here on receive passes candidates straight to the connection; those already queued
    // follow below in the order they came.
    remoteReady_ = true;
    auto queued = std::move(candidates_);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    candidates_.clear();
    for (auto& candidate : queued) addCandidate(std::move(candidate), asked);
    applyCeiling();
}

void GuestMediaPeer::pushFrame(const std::shared_ptr<PixelBuffer>& buffer, double at) {
    // The caller may hold the lease's lock while handing over a frame, so waiting here would also
    // hold up whoever wants the lease. A busy lock_ costs one frame instead.
    std::unique_lock hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) return;
    // Limits the rate by dropping frames that come too soon: at a limit of 10 per second, one 0.05
    // s after the last accepted frame is dropped. A time that runs backwards gives a negative gap
    // and is dropped too.
    if (closed_ || !std::isfinite(at) || at - lastFrame_ < 1.0 / maxFramesPerSecond || !source_ || !buffer) return;
    const int width = buffer->width();
    const int height = buffer->height();
    if (width <= 0 || height <= 0) return;
    // Shrinks the longer edge to maxLongEdge and keeps the proportions. The cap of 1 means a small
    // frame is never enlarged.
    const double scale = std::min(static_cast<double>(maxLongEdge) / std::max(width, height), 1.0);
    // Rounds down to an even number, at least 2: 719.6 becomes 719, then 718, and 1 becomes 0,
    // then 2.
    const auto even = [](double value) { return std::max(2, static_cast<int>(value) / 2 * 2); };
    const int targetWidth = even(width * scale);
    const int targetHeight = even(height * scale);
    if (targetWidth != adaptedWidth_ || targetHeight != adaptedHeight_) {
        source_->adaptOutputFormat(targetWidth, targetHeight, maxFramesPerSecond);
        adaptedWidth_ = targetWidth;
        adaptedHeight_ = targetHeight;
    }
    // Set only for accepted frames, so dropped ones do not push the next one back.
    lastFrame_ = at;
    // Seconds become nanoseconds: 1.5 gives 1,500,000,000. Because lock_ is still held, close()
    // cannot clear the source in the middle of a frame.
    source_->capture(buffer, static_cast<std::int64_t>(at * 1e9));
}

// Limits the bit rate and frame rate of the first sender with a video track, then stops.
void GuestMediaPeer::applyCeiling() {
    const auto connection = openConnection();
    if (!connection) return;
    for (const auto& sender : connection->GetSenders()) {
        const auto track = sender->track();
        if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) continue;
        auto parameters = sender->GetParameters();
        for (auto& encoding : parameters.encodings) {
            // ceiling is in kilobits per second and is capped at 1000: 750 gives 750,000 bits per
            // second, 4000 gives 1,000,000.
            encoding.max_bitrate_bps = static_cast<int>(std::min(ceiling, 1000.0) * 1000);
            encoding.max_framerate = maxFramesPerSecond;
        }
        // When bandwidth runs short, the frame rate drops before the picture size does.
        parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        sender->SetParameters(parameters);
        return;
    }
}

// Reads the connection's statistics and gives handler one observation on main_. handler is not
// called when a request is already pending, when the peer is closed, or when it closes before the
// report arrives.
void GuestMediaPeer::sampleTransport(std::function<void(const GuestTransportObservation&)> handler) {
    if (statisticsPending_) return;
    const auto connection = openConnection();
    if (!connection) return;
    statisticsPending_ = true;
    connection->GetStats(rtc::make_ref_counted<StatsCallback>(
                             [weak = weak_from_this(), connection, handler = std::move(handler)](
                                 const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 // A missing report becomes an empty list, so the pending flag is
                                 // still cleared and handler still gets an observation, with its
                                 // transport values left empty.
                                 auto entries = report ? StreamStatsEntry::fromReport(*report)
                                                       : std::vector<StreamStatsEntry>{};
                                 self->main_.post([weak, connection, handler, entries = std::move(entries)] {
                                     auto peer = weak.lock();
                                     if (!peer || peer->openConnection() != connection) return;
                                     // Cleared before handler runs, so handler may ask for the
                                     // next sample itself.
                                     peer->statisticsPending_ = false;
                                     // The transport that carries the selected pair.
                                     const StreamStatsEntry* transport = nullptr;
                                     const StreamStatsEntry* pair = nullptr;
                                     for (const auto& entry : entries) {
                                         if (entry.type == "transport" && entry.string("selectedCandidatePairId")) {
                                             transport = &entry;
                                         }
                                     }
                                     if (transport) {
                                         const auto pairID = *transport->string("selectedCandidatePairId");
                                         for (const auto& entry : entries) {
                                             // Points into entries, which this task owns, so the
                                             // pointer holds until the task ends.
                                             if (entry.id == pairID) pair = &entry;
                                         }
                                     }
                                     std::optional<std::string> identity;
                                     std::optional<double> at, bytes, rtt;
                                     if (transport && pair) {
                                         // Joins both ids, as in "T/P" for transport T and pair P,
                                         // so the identity changes when another pair is selected.
                                         identity = transport->id + "/" + pair->id;
                                         bytes = transport->number("bytesSent");
                                         // Byte count and time come from the same entry, so a rate
                                         // worked out from them uses matching values.
                                         at = transport->timestamp;
                                     }
                                     if (pair) {
                                         // Seconds become milliseconds: 0.045 gives 45.
                                         if (auto value = pair->number("currentRoundTripTime")) rtt = *value * 1000;
                                     }
                                     // Without a round trip from the pair, the one in the
                                     // receiver's RTCP reports is used; if several entries have
                                     // one, the last wins.
                                     if (!rtt) {
                                         for (const auto& entry : entries) {
                                             if (entry.type != "remote-inbound-rtp") continue;
                                             if (auto value = entry.number("roundTripTime")) rtt = *value * 1000;
                                         }
                                     }
                                     const auto reading = peer->transportSampler_.sample(identity, at, bytes, rtt);
                                     GuestTransportObservation observation;
                                     // This is the time of handling on main_, not the report's own
                                     // timestamp, which goes to the sampler only.
                                     observation.at = Clock::system().uptimeSeconds();
                                     observation.totalKbps = reading.kbps;
                                     if (pair) {
                                         if (auto value = pair->number("availableOutgoingBitrate")) {
                                             // Bits per second become kilobits: 2,500,000 gives
                                             // 2500.
                                             observation.capacityKbps = *value / 1000;
                                         }
                                     }
                                     observation.rttMs = rtt;
                                     observation.baselineRTTMs = reading.baselineRTT;
                                     handler(observation);
                                 });
                             })
                             .get());
}

// Ends the peer for good and can be called again. It belongs on main_, where posted tasks read the
// callbacks cleared below without a lock.
void GuestMediaPeer::close() {
    // The lease goes first, before lock_ is taken, which keeps the order of lease lock then peer
    // lock. Once it returns, the lease lets no further frame through.
    lease_->close();
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    {
        std::lock_guard hold(lock_);
        if (closed_) return;
        closed_ = true;
        connection = std::move(connection_);
        track = std::move(track_);
        source_ = nullptr;
    }
    if (track) track->set_enabled(false);
    // Done after lock_ is released, because closing can set off callbacks, and candidateGathered
    // takes that lock.
    if (connection) connection->Close();
    candidates_.clear();
    onSignal = nullptr;
    // Clearing this means that an end asked for from outside is not reported through onEnded.
    onEnded = nullptr;
}

// The peer only sends, so a track coming from the guest ends it.
void GuestMediaPeer::streamAdded() { endFromInside(); }

void GuestMediaPeer::iceConnectionChanged(webrtc::PeerConnectionInterface::IceConnectionState state) {
    using State = webrtc::PeerConnectionInterface::IceConnectionState;
    // A disconnected state can recover in WebRTC, but here it ends the peer as a failure does. A
    // closed state caused by our own close() has no further effect, since endFromInside finds the
    // peer already closed.
    if (state == State::kIceConnectionFailed || state == State::kIceConnectionDisconnected ||
        state == State::kIceConnectionClosed) {
        endFromInside();
    }
}

void GuestMediaPeer::candidateGathered(const webrtc::IceCandidateInterface* candidate) {
    if (!candidate) return;
    MediaSignal signal;
    signal.kind = "candidate";
    std::string text;
    // Copied to text at once, because the candidate belongs to WebRTC and is only lent for this
    // callback.
    candidate->ToString(&text);
    signal.candidate = text;
    signal.mid = candidate->sdp_mid();
    signal.line = candidate->sdp_mline_index();
    const auto connection = openConnection();
    main_.post([weak = weak_from_this(), signal, connection] {
        auto self = weak.lock();
        // A candidate gathered before a close but handled after it is dropped, as is one that
        // found no open connection to begin with.
        if (!self || !connection || self->openConnection() != connection) return;
        if (self->onSignal) self->onSignal(signal);
    });
}

// No data channel is part of this link, so one opened by the guest is closed at once and the peer
// ends.
void GuestMediaPeer::dataChannelOpened(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    if (channel) channel->Close();
    endFromInside();
}

}  // namespace morlane
