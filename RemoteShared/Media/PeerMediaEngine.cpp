/*
 * Turns a PeerMedia into the session object that the coordinator and file transfer talk to, and
 * builds such sessions over one shared environment. Making a session runs in a fixed order: wait
 * for the codec probe, create the peer, give up if it has no connection, then wrap it and connect
 * its callbacks. Calls go down to the peer directly, while its events come back through one
 * liveness check that reads the closed flag. Relay questions are answered from the server list and
 * policy, without a session.
 */
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include <limits>

#include "RemoteShared/Video/CodecProbe.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"

#include "RemoteShared/Media/MediaResourceBudget.hpp"
#include "RemoteShared/Media/NativeRelayPolicy.hpp"

namespace morlane {

std::shared_ptr<PeerSessionMedia> PeerSessionMedia::make(std::shared_ptr<PeerMedia> peer) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<PeerSessionMedia> media(new PeerSessionMedia(std::move(peer)));
    // Wiring has to wait until a shared_ptr owns the object: inside the constructor
    // weak_from_this() would be empty and the callbacks would find nothing to lock.
    media->wire();
    return media;
}

// The peer's callbacks forward to this object's, which its owner sets after make(); they hold
// this object weakly and stop at close.
void PeerSessionMedia::wire() {
    const std::weak_ptr<PeerSessionMedia> weak = weak_from_this();
    // The shared_ptr returned here keeps the session alive until the forwarded callback returns,
    // even if its owner lets go meanwhile. A null result means the session is gone or closed, and
    // the event is dropped.
    auto live = [weak]() -> std::shared_ptr<PeerSessionMedia> {
        auto self = weak.lock();
        return self && !self->closed_.load() ? self : nullptr;
    };
    // The target callback is looked up when the event arrives, not when it is wired, so an event
    // with no target set is dropped.
    peer_->onSignal = [live](const MediaSignal& signal) {
        if (auto self = live(); self && self->onSignal) self->onSignal(signal);
    };
    peer_->onState = [live](const std::string& word) {
        if (auto self = live(); self && self->onState) self->onState(word);
    };
    peer_->onControl = [live](const Bytes& bytes) {
        if (auto self = live(); self && self->onControl) self->onControl(bytes);
    };
    peer_->onPointerMessage = [live](const Bytes& bytes) {
        if (auto self = live(); self && self->onPointerMessage) self->onPointerMessage(bytes);
    };
    peer_->onRemoteVideo = [live](rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
        if (auto self = live(); self && self->onRemoteVideo) self->onRemoteVideo(std::move(track));
    };
    peer_->onFileMessage = [live](const Bytes& bytes) {
        if (auto self = live(); self && self->onFileMessage) self->onFileMessage(bytes);
    };
    peer_->onDiagnostics = [live](const std::string& line) {
        if (auto self = live(); self && self->onDiagnostics) self->onDiagnostics(line);
    };
    peer_->onFileBufferedAmountChange = [live] {
        if (auto self = live(); self && self->onFileBufferedAmountChange) self->onFileBufferedAmountChange();
    };
}

void PeerSessionMedia::close() {
    // The flag goes up before the peer closes, so events the peer raises while closing are already
    // dropped. It is atomic because callbacks can arrive on another thread.
    closed_.store(true);
    peer_->close();
}

ControlArrival PeerSessionMedia::controlArrival() const {
    return {peer_->lastControlArrivalMs(), peer_->lastControlArrivedFrames(), peer_->lastControlArrivedAt()};
}

void PeerSessionMedia::addCoalescedMoves(std::int64_t count) {
    peer_->counters()->withLock([count](StreamCounters::State& s) { s.snapshot.coalescedMoves += count; });
}

void PeerSessionMedia::phoneInputArrived(const InputSendTiming& timing, double arrivedHostMs) {
    peer_->counters()->phoneInputArrived(timing, arrivedHostMs);
}

std::int64_t PeerSessionMedia::budgetMessageBytes(double now) {
    const auto& budget = peer_->resourceBudget();
    // Without a budget the allowed message size is 0, which matches budgetPermits() refusing every
    // message in that state.
    if (!budget) return 0;
    const std::size_t bytes = budget->messageBytes(now);
    // Limits the value before the signed cast. With a 64-bit size_t, 2^63 bytes would turn
    // negative; here it becomes 9223372036854775807.
    return static_cast<std::int64_t>(std::min<std::size_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t PeerSessionMedia::budgetQueueBytes(double now) {
    const auto& budget = peer_->resourceBudget();
    return budget ? budget->queueBytes(now) : 0;
}

bool PeerSessionMedia::budgetPermits(std::int64_t bytes, double now, std::optional<std::uint64_t> controlBuffered,
                                     std::optional<std::uint64_t> fileBuffered) {
    const auto& budget = peer_->resourceBudget();
    // A negative size must be refused before the cast, since -1 would become the largest size_t.
    if (!budget || bytes < 0) return false;
    return budget->permits(static_cast<std::size_t>(bytes), now, controlBuffered, fileBuffered);
}

PeerMediaEngine::PeerMediaEngine(PeerMedia::Environment environment) : environment_(std::move(environment)) {
    // A capability supplied by the caller wins. Otherwise a probe needs the defaults store;
    // without one, level52_ stays null and the later steps skip the probe.
    if (!environment_.level52Capability && environment_.defaults) {
        CodecProbeEnvironment probe;
        probe.defaults = environment_.defaults;
        level52_ = std::make_shared<NativeCodecCapability>(probe.resolved());
        // The environment gets a bare pointer, so level52_ has to keep the probe alive for as long
        // as that pointer is in use.
        environment_.level52Capability = level52_.get();
    }
    if (!environment_.makeResourceBudget) {
        environment_.makeResourceBudget = [](bool fastLane) -> std::shared_ptr<MediaResourceBudgetLink> {
            return std::make_shared<MediaResourceBudget>(fastLane);
        };
    }
}

PeerMedia::Options PeerMediaEngine::options(const SessionMediaConfiguration& configuration) {
    // Copied field by field: a new configuration field reaches the peer only if it gets a line
    // here.
    PeerMedia::Options options;
    options.isHost = configuration.isHost;
    options.servers = configuration.servers;
    options.forceRelay = configuration.forceRelay;
    options.nativeDesktopCodecs = configuration.nativeDesktopCodecs;
    options.localLink = configuration.localLink;
    options.fileChannel = configuration.fileChannel;
    options.hevc = configuration.hevc;
    options.hevc444 = configuration.hevc444;
    options.videoLTR = configuration.videoLTR;
    options.textClarity = configuration.textClarity;
    return options;
}

PeerMediaEngine::~PeerMediaEngine() = default;

// The probe decodes a 4K picture: launch and an idle host do without it.
void PeerMediaEngine::prepare() {
    if (level52_) level52_->warmUp();
}

std::shared_ptr<PeerSessionMedia> PeerMediaEngine::make(const SessionMediaConfiguration& configuration) {
    // The offer's codec order is read from the probe's answer: have it before the first offer.
    if (level52_ && !level52_->supportsLevel52()) level52_->waitForLevel52(kLevel52Wait);
    auto peer = PeerMedia::make(options(configuration), environment_);
    // A peer without a connection is closed before it is released, and the caller gets null
    // instead of a session that could not carry media.
    if (!peer || !peer->connection()) {
        if (peer) peer->close();
        return nullptr;
    }
    return PeerSessionMedia::make(std::move(peer));
}

std::shared_ptr<SessionMedia> PeerMediaEngine::create(const SessionMediaConfiguration& configuration) {
    return make(configuration);
}

SessionMediaEngine::RelayDecision PeerMediaEngine::decide(const std::vector<ICEServerConfiguration>& servers,
                                                          const std::optional<std::string>& policy,
                                                          bool localForce) const {
    const auto decision = NativeRelayPolicy::decide(servers, policy, localForce);
    RelayDecision result;
    // The policy's single flag changes meaning with the kind: on proceed it says whether to force
    // the relay, otherwise whether a server is required. Reading it without the kind would mix up
    // the two.
    if (decision.kind == NativeRelayPolicy::Decision::Kind::proceed) {
        result.kind = RelayDecision::Kind::proceed;
        result.forceRelay = decision.flag;
    } else {
        result.kind = RelayDecision::Kind::relayRequiredUnavailable;
        result.serverRequired = decision.flag;
    }
    return result;
}

bool PeerMediaEngine::hasRelay(const std::vector<ICEServerConfiguration>& servers) const {
    return NativeRelayPolicy::hasRelay(servers);
}

}  // namespace morlane
