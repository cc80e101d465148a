// The session's four data channels: creation and adoption, the sends with their limits and
// refusals, the control intake with its local-path gate, pointer delivery, the refinement
// channel's traffic, and the buffered amounts that file transfer and the bulk budget read.
//
// The media engine owns every channel on its signalling thread, and a channel's Send, state and
// buffered_amount wait for that thread when called from another. So no lock of ours is ever held
// across such a call: each send runs its gate check and the send as one task on the signalling
// thread (where the local-path cut runs too, so no cut comes between them), and the buffered
// amounts are mirrored into atomics from the channels' own events and after each send.

#include <chrono>
#include <limits>

#include "Foundation/Log.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Media/WebRtcRuntime.hpp"
#include "RemoteShared/Video/VideoRefinementChunk.hpp"

namespace morlane {

namespace {

// Message limits are in bytes and apply on both sides: what a send refuses for size, the receiving
// side does not accept either. kControlBufferedLimit differs in kind: it bounds what already waits
// in the control channel, not the size of one message.
constexpr std::size_t kControlLimit = 16384;
constexpr std::uint64_t kControlBufferedLimit = 65536;
constexpr std::uint64_t kControlBacklog = 4095;
constexpr std::size_t kFileLimit = 65536;
constexpr std::size_t kPointerLimit = 16384;
constexpr std::size_t kRefinementLimit = 16384;
constexpr std::size_t kHeldMessageLimit = 64;
constexpr std::size_t kHeldByteLimit = 262144;

const Log& inputLog() {
    static const Log log("input");
    return log;
}

double hostMs() { return std::chrono::duration<double, std::milli>(Clock::system().uptime()).count(); }

// Copies the bytes, so the caller's memory may go once this returns. The flag marks the message as
// binary, which channelMessage requires on all four channels.
webrtc::DataBuffer binary(const std::uint8_t* data, std::size_t size) {
    return webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, size), true);
}

// Tests before adding, because unsigned addition would wrap to a small, harmless-looking total.
// With a at the maximum and b = 1, a exceeds max - 1 and the result is nullopt.
std::optional<std::uint64_t> sum(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// The mirrors hold states as plain ints so that -1 can mark a channel that is gone, a value
// outside the engine's own states.
constexpr int kOpen = static_cast<int>(webrtc::DataChannelInterface::kOpen);

}  // namespace

// One data channel's observer, one per channel, so that an event names its channel without a
// lookup under a lock. The media engine calls it on its signalling thread, where the channel's
// own state and buffered amount are read without waiting.
class PeerMedia::ChannelObserver final : public webrtc::DataChannelObserver {
public:
    ChannelObserver(std::weak_ptr<PeerMedia> peer, rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                    ChannelKind kind)
        : peer_(std::move(peer)), channel_(std::move(channel)), kind_(kind) {}

    void OnStateChange() override {
        auto p = peer_.lock();
        if (!p) return;
        const auto state = channel_->state();
        // The mirror is updated before anything below is notified, so a callback that asks for a
        // buffered amount already sees the new state.
        p->mirror(kind_).state.store(static_cast<int>(state));
        p->mirror(kind_).buffered.store(channel_->buffered_amount());
        switch (kind_) {
        case ChannelKind::control:
            // Control events move to the main thread. By the time the task runs the session may
            // have closed or dropped this channel, so it acts only if the stored channel is still
            // the same one.
            p->post([channel = channel_, state](PeerMedia& self) {
                if (self.closed() || self.controlChannel() != channel) return;
                if (state == webrtc::DataChannelInterface::kOpen) {
                    self.controlChannelOpened();
                } else if (state == webrtc::DataChannelInterface::kClosed) {
                    self.report("closed");
                }
            });
            break;
        case ChannelKind::file:
            // A close counts as a change of the buffered amount: fileBufferedAmount() now gives
            // nullopt, and a sender waiting for room has to learn that no room will come.
            if (state == webrtc::DataChannelInterface::kClosed && p->onFileBufferedAmountChange) {
                p->onFileBufferedAmountChange();
            }
            break;
        case ChannelKind::refinement:
            if (state == webrtc::DataChannelInterface::kClosed) p->retireRefinementChannel(channel_);
            break;
        case ChannelKind::pointer:
            break;
        }
    }

    void OnMessage(const webrtc::DataBuffer& buffer) override {
        auto p = peer_.lock();
        if (p) p->channelMessage(kind_, channel_, buffer);
    }

    void OnBufferedAmountChange(uint64_t) override {
        auto p = peer_.lock();
        if (!p) return;
        // The level is read from the channel itself; the event's argument is not used. File and
        // refinement share the bulk total, so a change on either one notifies the file callback,
        // while control and pointer only refresh their mirrors.
        p->mirror(kind_).buffered.store(channel_->buffered_amount());
        if ((kind_ == ChannelKind::file || kind_ == ChannelKind::refinement) && p->onFileBufferedAmountChange) {
            p->onFileBufferedAmountChange();
        }
    }

private:
    std::weak_ptr<PeerMedia> peer_;
    const rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    const ChannelKind kind_;
};

rtc::Thread* PeerMedia::signalingThread() const { return WebRtcRuntime::shared().signaling(); }

// Returns only after the task has run, which is why callers may capture their locals by reference.
// Never call it while holding a lock that code on the signalling thread may take, or the two
// threads wait for each other.
void PeerMedia::onSignaling(rtc::FunctionView<void()> task) const {
    // The engine refuses a blocking call from its signalling thread to itself: run in place.
    auto* signaling = signalingThread();
    if (signaling->IsCurrent()) {
        task();
    } else {
        signaling->BlockingCall(task);
    }
}

void PeerMedia::watch(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel, ChannelKind kind) {
    auto observer = std::make_shared<ChannelObserver>(weak_from_this(), channel, kind);
    {
        MutexLock hold(observersLock_);
        // RegisterObserver takes a raw pointer, so this list is what keeps the observer alive
        // after watch returns. It must be stored before it is registered.
        channelObservers_.push_back(observer);
    }
    // The mirror starts from the channel's state now; its events keep it current from here on.
    onSignaling([&] {
        // Reading the state and registering form one task on the signalling thread, so no event
        // can slip in between and be missed.
        mirror(kind).state.store(static_cast<int>(channel->state()));
        mirror(kind).buffered.store(channel->buffered_amount());
        channel->RegisterObserver(observer.get());
    });
}

// Returns a counted reference. The caller can use the channel after the lock is released, even if
// closeChannels drops the stored one meanwhile; its send then finds the channel no longer open.
rtc::scoped_refptr<webrtc::DataChannelInterface> PeerMedia::controlChannel() const {
    MutexLock hold(controlLock_);
    return channel_;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerMedia::fileChannel() const {
    MutexLock hold(fileLock_);
    return fileChannel_;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerMedia::pointerChannel() const {
    MutexLock hold(pointerLock_);
    return pointerChannel_;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerMedia::refinementChannel() const {
    MutexLock hold(refinementLock_);
    return refinementChannel_;
}

// ---- opening and adopting ----

void PeerMedia::dataChannelOpened(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    const std::string label = channel->label();
    bool adopted = false;
    ChannelKind kind = ChannelKind::control;
    // Only the side that is not the host adopts channels. The first acceptable channel for a label
    // wins; a second one, an unknown label, or a channel arriving after the close falls through to
    // Close() below.
    if (!isHost_ && !closed()) {
        if (label == "control") {
            MutexLock hold(controlLock_);
            if (!channel_) {
                channel_ = channel;
                adopted = true;
            }
        } else if (label == "file") {
            kind = ChannelKind::file;
            adopted = adoptFileChannel(channel);
        } else if (label == "pointer-causal-1") {
            kind = ChannelKind::pointer;
            adopted = adoptPointerChannel(channel);
        } else if (label == "refinement-1") {
            kind = ChannelKind::refinement;
            adopted = adoptRefinementChannel(channel);
        }
    }
    if (!adopted) {
        channel->Close();
        return;
    }
    watch(channel, kind);
    // The channel may have opened before the observer was registered, in which case no further
    // event would announce it. This check covers that case, again by way of the main thread.
    if (kind == ChannelKind::control && channel->state() == webrtc::DataChannelInterface::kOpen) {
        post([channel](PeerMedia& self) {
            if (!self.closed() && self.controlChannel() == channel) self.controlChannelOpened();
        });
    }
}

// The stored control channel is open (main): the local-path clock and the statistics sampling
// start, and "connected" is published when everything else is ready.
void PeerMedia::controlChannelOpened() {
    localPathStartedAt_ = uptime();
    startDiagnostics();
    publishConnectedIfReady();
}

bool PeerMedia::adoptFileChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    if (isHost_ || !acceptsFileChannel_ || !channel->ordered()) return false;
    MutexLock hold(fileLock_);
    if (fileChannel_) return false;
    fileChannel_ = channel;
    return true;
}

bool PeerMedia::adoptPointerChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // Comparing the optional with 0 also refuses a channel whose retransmit limit is unset:
    // nullopt != 0 is true. Only an unordered channel with an explicit limit of zero passes, which
    // suits pointer messages since a newer one replaces an older one.
    if (isHost_ || channel->ordered() || channel->maxRetransmitsOpt() != 0) return false;
    MutexLock hold(pointerLock_);
    // pointerAllowed_ is set by openPointerChannel, so a channel that arrives before that call is
    // refused and closed.
    if (pointerEnded_.load() || !pointerAllowed_ || pointerChannel_) return false;
    pointerChannel_ = channel;
    return true;
}

bool PeerMedia::adoptRefinementChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // Here the optionals are tested for presence, not value: a retransmit limit of 0 is refused
    // just like one of 5. Refinement needs an ordered channel with no limit on delivery.
    if (isHost_ || !nativeDesktopCodecs_ || !channel->ordered() || channel->maxRetransmitsOpt() ||
        channel->maxPacketLifeTime()) {
        return false;
    }
    MutexLock hold(refinementLock_);
    if (refinementEnded_ || refinementUnavailable_ || refinementChannel_) return false;
    refinementChannel_ = channel;
    return true;
}

void PeerMedia::openPointerChannel() {
    {
        MutexLock hold(pointerLock_);
        // On both sides this call gives the permission; the host goes on to create the channel,
        // while the other side waits to adopt it. After the close the permission can no longer be
        // set.
        if (!pointerEnded_.load()) pointerAllowed_ = true;
    }
    if (!isHost_) return;
    auto connection = this->connection();
    if (!connection) return;
    webrtc::DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    auto made = connection->CreateDataChannelOrError("pointer-causal-1", &init);
    if (!made.ok()) return;
    auto channel = made.MoveValue();
    bool stored = false;
    {
        // The channel was created without the lock, so the session may have ended or another call
        // may have stored a channel meanwhile. The conditions are decided again here, and the
        // loser closes its own channel.
        MutexLock hold(pointerLock_);
        if (!pointerEnded_.load() && pointerAllowed_ && !pointerChannel_) {
            pointerChannel_ = channel;
            stored = true;
        }
    }
    if (!stored) {
        channel->Close();
        return;
    }
    watch(channel, ChannelKind::pointer);
}

void PeerMedia::openRefinementChannel() {
    {
        MutexLock hold(refinementLock_);
        // An early exit that avoids creating a channel only to close it. The deciding check is the
        // one made under the lock after creation.
        if (refinementEnded_ || refinementUnavailable_ || refinementChannel_) return;
    }
    auto connection = this->connection();
    if (!connection) return;
    webrtc::DataChannelInit init;
    // Ordered, with neither retransmits nor lifetime limited, as adoptRefinementChannel demands at
    // the other end.
    init.ordered = true;
    auto made = connection->CreateDataChannelOrError("refinement-1", &init);
    if (!made.ok()) return;
    auto channel = made.MoveValue();
    bool stored = false;
    {
        MutexLock hold(refinementLock_);
        if (!refinementEnded_ && !refinementUnavailable_ && !refinementChannel_) {
            refinementChannel_ = channel;
            stored = true;
        }
    }
    if (!stored) {
        channel->Close();
        return;
    }
    watch(channel, ChannelKind::refinement);
}

// ---- sending ----

void PeerMedia::countRefusal(const char* reason, int channelState) {
    std::int64_t count = 0;
    {
        MutexLock hold(countersLock_);
        // Each reason has its own count, starting from zero on first use. logsCountedEvent then
        // decides by that count whether to log, after the lock is released.
        count = ++controlCounters_.refused[reason];
    }
    if (logsCountedEvent(count)) {
        inputLog().error("{} send refused: {} count={} channel={}",
                         {pub(isHost_ ? "host" : "phone"), pub(reason), pub(std::to_string(count)),
                          pub(channelState < 0 ? std::string("nil") : std::to_string(channelState))});
    }
}

bool PeerMedia::runIfInputRoutable(const std::function<void()>& work) {
    // True means that the work was run, not that it succeeded. The route and control locks are
    // taken one after the other, never together, and both are free again before the work starts.
    if (closed()) return false;
    {
        MutexLock route(localRouteLock_);
        if (localLink_ && !localPathAuthorized_) return false;
    }
    {
        MutexLock control(controlLock_);
        if (!channel_ || mirror(ChannelKind::control).state.load() != kOpen) return false;
    }
    // Checked just before the posting, not held through it: typing a long text takes seconds, and
    // the main thread takes these locks to send on the channel.
    work();
    return true;
}

bool PeerMedia::sendControl(ByteView message) {
    // These first checks refuse early without waiting for the signalling thread, and use the
    // mirrored state for the log. They do not settle the matter: the gate and the channel state
    // are checked again next to the send.
    if (closed()) {
        countRefusal("closed", mirror(ChannelKind::control).state.load());
        return false;
    }
    if (localLink_ && !localPathAuthorized()) {
        countRefusal("gate", mirror(ChannelKind::control).state.load());
        return false;
    }
    if (message.size() > kControlLimit) {
        countRefusal("size", mirror(ChannelKind::control).state.load());
        return false;
    }
    auto channel = controlChannel();
    if (!channel) {
        countRefusal("no-channel", -1);
        return false;
    }
    const char* refusal = nullptr;
    int state = -1;
    bool sent = false;
    std::uint64_t buffered = 0;
    onSignaling([&] {
        state = static_cast<int>(channel->state());
        if (!gateOpen()) {
            refusal = "gate";
        } else if (state != kOpen) {
            refusal = "channel-not-open";
        } else if (channel->buffered_amount() >= kControlBufferedLimit) {
            refusal = "buffered";
        } else {
            sent = channel->Send(binary(message.data(), message.size()));
            buffered = channel->buffered_amount();
            // Stored at once so that a caller asking for the amount right after this send sees
            // these bytes without waiting for an event.
            mirror(ChannelKind::control).buffered.store(buffered);
        }
    });
    if (refusal) {
        countRefusal(refusal, state);
        return false;
    }
    std::int64_t count = 0;
    {
        MutexLock hold(countersLock_);
        count = ++controlCounters_.sent;
    }
    if (logsCountedEvent(count)) {
        inputLog().info("{} sent control #{}", {pub(isHost_ ? "host" : "phone"), pub(std::to_string(count))});
    }
    counters_->withLock([buffered](StreamCounters::State& s) {
        auto& peak = s.snapshot.inputBufferedPeakBytes;
        // The peak is empty until the first send, so the first sample is taken as it is.
        peak = peak ? std::max(*peak, buffered) : buffered;
    });
    return sent;
}

bool PeerMedia::sendFile(ByteView message) {
    // Returns false alike for an oversized message, a missing or unopened channel, a shut gate and
    // a failed Send; the caller cannot tell them apart, and nothing is counted.
    if (message.size() > kFileLimit) return false;
    auto channel = fileChannel();
    if (!channel) return false;
    bool sent = false;
    onSignaling([&] {
        if (!gateOpen() || channel->state() != webrtc::DataChannelInterface::kOpen) return;
        sent = channel->Send(binary(message.data(), message.size()));
        mirror(ChannelKind::file).buffered.store(channel->buffered_amount());
    });
    return sent;
}

bool PeerMedia::sendRefinement(const Bytes& message) {
    if (message.size() > kRefinementLimit || !gateOpen()) return false;
    VideoRefinementChunk chunk;
    try {
        // Decoded only to learn the chunk's identity and whether it is an acknowledgement. The
        // bytes sent are the original ones, and a malformed message is refused here.
        chunk = VideoRefinementChunk::decode(message);
    } catch (const std::exception&) {
        return false;
    }
    // The host sends chunks and the other side sends acknowledgements, so this is true only for a
    // host with a chunk that is not an acknowledgement.
    const bool sender = isHost_ && !chunk.ack;
    if (!videoFeedback_->permitsRefinement(chunk.identity, sender)) return false;
    // The budget weighs this message against waiting input and bulk bytes. Either amount may be
    // nullopt, meaning unknown. Without a budget object this step sets no limit.
    if (resourceBudget_ &&
        !resourceBudget_->permits(message.size(), uptime(), inputBufferedAmount(), aggregateBulkBuffered())) {
        return false;
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
        MutexLock hold(refinementLock_);
        if (refinementEnded_ || !refinementChannel_) return false;
        channel = refinementChannel_;
    }
    // The mirrored state spares a blocking call when the channel is plainly not open. The real
    // state is read in the task below.
    if (mirror(ChannelKind::refinement).state.load() != kOpen) return false;
    bool sent = false;
    onSignaling([&] {
        if (!gateOpen() || channel->state() != webrtc::DataChannelInterface::kOpen) return;
        // Permission is asked for again because refinement may have been disabled, or the identity
        // outdated, while this task waited for the signalling thread.
        if (!videoFeedback_->permitsRefinement(chunk.identity, sender)) return;
        sent = channel->Send(binary(message.data(), message.size()));
        mirror(ChannelKind::refinement).buffered.store(channel->buffered_amount());
    });
    return sent;
}

// ---- buffered amounts ----

std::optional<std::uint64_t> PeerMedia::inputBufferedAmount() const {
    // The control channel must be open for an answer at all; the pointer channel adds to it only
    // while open. Control at 1000 and pointer at 200 gives 1200, and with the pointer channel
    // closed it gives 1000. A sum that overflows gives nullopt.
    const auto& control = mirror(ChannelKind::control);
    if (control.state.load() != kOpen) return std::nullopt;
    const std::uint64_t amount = control.buffered.load();
    const auto& pointer = mirror(ChannelKind::pointer);
    if (!pointerEnded_.load() && pointer.state.load() == kOpen) return sum(amount, pointer.buffered.load());
    return amount;
}

std::optional<std::uint64_t> PeerMedia::aggregateBulkBuffered() const {
    {
        MutexLock hold(refinementLock_);
        if (refinementEnded_) return std::nullopt;
    }
    std::uint64_t total = 0;
    for (const auto kind : {ChannelKind::file, ChannelKind::refinement}) {
        const int state = mirror(kind).state.load();
        // A negative state means no channel, which adds nothing; a channel that exists but is not
        // open makes the whole total unknown. With 30000 bytes in an open file channel and no
        // refinement channel the result is 30000, but with a refinement channel still connecting
        // it is nullopt.
        if (state < 0) continue;
        if (state != kOpen) return std::nullopt;
        auto next = sum(total, mirror(kind).buffered.load());
        if (!next) return std::nullopt;
        total = *next;
    }
    return total;
}

std::optional<std::uint64_t> PeerMedia::controlBufferedAmount() const {
    const auto& control = mirror(ChannelKind::control);
    if (control.state.load() != kOpen) return std::nullopt;
    return control.buffered.load();
}

bool PeerMedia::controlBacklogged() const {
    const auto backlog = controlBufferedAmount();
    // An unknown amount gives false, so this is true only for an open channel with at least 4096
    // bytes waiting.
    return backlog && *backlog > kControlBacklog;
}

std::optional<std::uint64_t> PeerMedia::fileBufferedAmount() const {
    const auto& file = mirror(ChannelKind::file);
    if (file.state.load() != kOpen) return std::nullopt;
    return file.buffered.load();
}

// ---- receiving ----

void PeerMedia::channelMessage(ChannelKind kind, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
                               const webrtc::DataBuffer& buffer) {
    // Taken first, on the signalling thread, so that the time spent in later queues does not count
    // as part of the arrival time.
    const double arrivedMs = hostMs();
    const std::size_t size = buffer.data.size();
    switch (kind) {
    case ChannelKind::refinement: {
        // Refinement, pointer and file messages that break the rules are dropped silently; on the
        // control channel the same fault ends in a "failed" report.
        if (!buffer.binary || size > kRefinementLimit || !gateOpen()) return;
        Bytes message(buffer.data.cdata(), buffer.data.cdata() + size);
        try {
            // The host accepts only acknowledgements and the other side only chunks. For a host, a
            // chunk with ack false gives false != true and is dropped.
            if (VideoRefinementChunk::decode(message).ack != isHost_) return;
        } catch (const std::exception&) {
            return;
        }
        if (refinementStopped_->load()) return;
        // Handled on the refinement queue, so the signalling thread is not held up. The gate is
        // checked again there, since the local path may have been cut while the message waited.
        refinementQueue_->post([weak = weak_from_this(), pipe = refinementPipe_, message = std::move(message)] {
            auto self = weak.lock();
            if (!self || !self->gateOpen()) return;
            pipe->receive(message, self->uptime());
        });
        return;
    }
    case ChannelKind::pointer:
        if (!buffer.binary) return;
        receivePointer(Bytes(buffer.data.cdata(), buffer.data.cdata() + size), arrivedMs);
        return;
    case ChannelKind::file: {
        if (!buffer.binary || size > kFileLimit || !gateOpen()) return;
        Bytes message(buffer.data.cdata(), buffer.data.cdata() + size);
        // Stays on the media engine's thread; runs only while this session's lease is active.
        fileReceiveLease_->performIfActive([&] {
            if (onFileMessage) onFileMessage(message);
        });
        return;
    }
    case ChannelKind::control:
        break;
    }
    if (!buffer.binary || size > kControlLimit) {
        post([channel](PeerMedia& self) {
            if (!self.closed() && self.controlChannel() == channel) self.report("failed");
        });
        return;
    }
    // The frame count and time belong to the moment of arrival. They are captured here and travel
    // with the message, because the main thread may only get to it later.
    const std::int64_t frames = counters_->arrivedFramesTotal();
    const double at = uptime();
    post([channel, message = Bytes(buffer.data.cdata(), buffer.data.cdata() + size), frames, at,
          arrivedMs](PeerMedia& self) mutable { self.controlArrived(channel, std::move(message), frames, at, arrivedMs); });
}

void PeerMedia::controlArrived(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel, Bytes message,
                               std::int64_t frames, double at, double ms) {
    // Runs on the main thread. Messages from a channel that is no longer the stored one are
    // dropped before they are counted.
    if (closed() || controlChannel() != channel) return;
    const char* role = isHost_ ? "host" : "phone";
    std::int64_t received = 0;
    {
        MutexLock hold(countersLock_);
        received = ++controlCounters_.received;
    }
    bool everAuthorized = false;
    // These defaults let a session without a local link through with no gate. With one, both flags
    // are read under a single lock, so they belong to the same moment.
    bool authorized = true;
    if (localLink_) {
        MutexLock hold(localRouteLock_);
        authorized = localPathAuthorized_;
        everAuthorized = localPathEverAuthorized_;
    }
    if (!authorized) {
        // Holding is only for the time before the first authorization; after a later cut, messages
        // are dropped. Both bounds apply: 64 small messages fit, but at the full 16384 bytes only
        // 16 do, since 16 * 16384 = 262144, and the seventeenth is dropped.
        if (!everAuthorized && preGateControl_.size() < kHeldMessageLimit &&
            preGateBytes_ + message.size() <= kHeldByteLimit) {
            // The size must be added before the next line moves the message away.
            preGateBytes_ += message.size();
            preGateControl_.push_back({std::move(message), frames, at, ms});
            {
                MutexLock hold(countersLock_);
                controlCounters_.heldBeforeGate += 1;
            }
            inputLog().info("{} control held until local path authorization ({} held)",
                            {pub(role), pub(std::to_string(preGateControl_.size()))});
            return;
        }
        std::int64_t dropped = 0;
        {
            MutexLock hold(countersLock_);
            dropped = ++controlCounters_.droppedAtGate;
        }
        if (logsCountedEvent(dropped)) {
            inputLog().error("{} control dropped at local gate count={}", {pub(role), pub(std::to_string(dropped))});
        }
        return;
    }
    if (logsCountedEvent(received)) inputLog().info("{} received control #{}", {pub(role), pub(std::to_string(received))});
    deliverControl({std::move(message), frames, at, ms});
}

void PeerMedia::deliverControl(const HeldControl& message) {
    lastControlArrivedFrames_ = message.arrivedFrames;
    lastControlArrivedAt_ = message.arrivedAt;
    {
        MutexLock hold(arrivalLock_);
        // The arrival time is readable only while onControl runs, and is empty again afterwards.
        // The lock is released during the callback because the handler may call
        // lastControlArrivalMs(), which takes it too.
        lastControlArrivalMs_ = message.arrivedMs;
    }
    if (onControl) onControl(message.data);
    MutexLock hold(arrivalLock_);
    lastControlArrivalMs_.reset();
}

std::optional<double> PeerMedia::lastControlArrivalMs() const {
    MutexLock hold(arrivalLock_);
    return lastControlArrivalMs_;
}

ControlChannelCounters PeerMedia::controlCounters() const {
    MutexLock hold(countersLock_);
    return controlCounters_;
}

bool PeerMedia::authorizeLocalPath() {
    {
        MutexLock hold(localRouteLock_);
        // Authorization cannot be regained: the first call succeeds, a repeat while still
        // authorized returns true, and after a cut each further call returns false.
        if (localPathEverAuthorized_ && !localPathAuthorized_) return false;
        localPathAuthorized_ = true;
        localPathEverAuthorized_ = true;
        localPathOpen_.store(true);
    }
    // Held messages are delivered before the connected state is considered. The held list has no
    // lock of its own; controlArrived uses it on the main thread and closeChannels goes there to
    // clear it, so this has to run there too.
    releasePreGateControl();
    publishConnectedIfReady();
    return true;
}

void PeerMedia::releasePreGateControl() {
    if (preGateControl_.empty() || (localLink_ && !localPathAuthorized())) return;
    // The list is moved out first because a handler called below may close the session, which
    // clears the member. Looping over the member itself would then break.
    auto held = std::move(preGateControl_);
    preGateControl_.clear();
    preGateBytes_ = 0;
    {
        MutexLock hold(countersLock_);
        controlCounters_.releasedAfterGate += static_cast<std::int64_t>(held.size());
    }
    inputLog().info("{} released {} control messages held until the local path was authorized",
                    {pub(isHost_ ? "host" : "phone"), pub(std::to_string(held.size()))});
    for (const auto& message : held) {
        // Checked before each message, since the handler of the previous one may have closed the
        // session or the path may have been cut. The rest of the batch is then discarded.
        if (closed() || (localLink_ && !localPathAuthorized())) return;
        deliverControl(message);
    }
}

void PeerMedia::receivePointer(Bytes message, double arrivedMs) {
    if (message.size() > kPointerLimit || !gateOpen()) return;
    {
        MutexLock hold(pointerLock_);
        if (pointerEnded_.load()) return;
        // Only the newest pointer message is kept. If three arrive before the main thread runs,
        // there is one posted delivery and it carries the third.
        pendingPointer_ = PendingPointer{std::move(message), arrivedMs};
        if (pointerDeliveryScheduled_) return;
        pointerDeliveryScheduled_ = true;
    }
    post([](PeerMedia& self) { self.deliverPointer(); });
}

void PeerMedia::deliverPointer() {
    std::optional<PendingPointer> pending;
    {
        MutexLock hold(pointerLock_);
        // Message and flag are handled under one lock, so a message that arrives just after this
        // finds the flag cleared and posts a new delivery. The reset is needed because an optional
        // that has been moved from still holds a value.
        pending = std::move(pendingPointer_);
        pendingPointer_.reset();
        pointerDeliveryScheduled_ = false;
        if (pointerEnded_.load()) return;
    }
    if (!pending || !gateOpen()) return;
    // Set only for the duration of the callback, so the handler can relate the message to its
    // arrival time.
    pointerArrivalMs_ = pending->arrivedMs;
    if (onPointerMessage) onPointerMessage(pending->data);
    pointerArrivalMs_.reset();
}

// ---- refinement switch, retirement and close ----

void PeerMedia::configureVideoRefinement(bool enabled, std::uint64_t geometry, std::uint64_t scope) {
    bool effective = false;
    {
        MutexLock hold(refinementLock_);
        effective = enabled && !fullColorCaptureEnabled_ && !refinementEnded_ && !refinementUnavailable_;
    }
    // The lock is free again here, so openRefinementChannel checks the flags anew. Calling this
    // repeatedly is fine: with a channel already stored, no second one is made.
    if (effective && isHost_) openRefinementChannel();
    if (!effective) videoFeedback_->disableRefinement();
    auto configure = [&] { refinementPipe_->configure(effective, geometry, scope); };
    // A sync from the queue onto itself would wait for its own end, so it runs in place there. In
    // both cases it is finished before this returns, which is why capturing by reference is sound.
    if (refinementQueue_->isCurrent()) {
        configure();
    } else {
        refinementQueue_->sync(configure);
    }
}

void PeerMedia::requestRefinementCapture(bool on) {
    MutexLock hold(refinementLock_);
    if (refinementEnded_) return;
    // Only the request is recorded here, cut down to what the session can do; an unsuitable one is
    // stored as false.
    requestedRefinementCapture_ = on && !fullColorCaptureEnabled_ && !refinementUnavailable_ && nativeDesktopCodecs_;
}

bool PeerMedia::requestedRefinementCapture() const {
    MutexLock hold(refinementLock_);
    return requestedRefinementCapture_;
}

bool PeerMedia::refinementUnavailable() const {
    MutexLock hold(refinementLock_);
    return refinementUnavailable_;
}


void PeerMedia::retireRefinementChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // Called from the channel's own observer on the signalling thread. The work moves to the
    // refinement queue, where incoming chunks are also handled, so the pipe is not ended in the
    // middle of one.
    refinementQueue_->post([weak = weak_from_this(), channel] {
        auto self = weak.lock();
        if (!self) return;
        {
            MutexLock hold(self->refinementLock_);
            if (self->refinementChannel_ != channel) return;
        }
        self->refinementPipe_->end();
        self->videoFeedback_->disableRefinement();
        {
            MutexLock hold(self->refinementLock_);
            // The lock was released while the pipe ended, so the channel is compared again before
            // the fields change.
            if (self->refinementChannel_ == channel) {
                self->refinementChannel_ = nullptr;
                // From here on, opening, adopting and configuring all refuse refinement: a lost
                // channel is not replaced within this session.
                self->refinementUnavailable_ = true;
                self->requestedRefinementCapture_ = false;
                // With -1 the bulk total skips this channel. Left in its closed state, it would
                // make aggregateBulkBuffered() return nullopt even for a healthy file channel.
                self->mirror(ChannelKind::refinement).state.store(-1);
            }
        }
        channel->UnregisterObserver();
        if (self->onFileBufferedAmountChange) self->onFileBufferedAmountChange();
    });
}

void PeerMedia::closeChannels() {
    rtc::scoped_refptr<webrtc::DataChannelInterface> pointer;
    {
        MutexLock hold(pointerLock_);
        // The end is marked in the same locked section that takes the channel, so an open or
        // adoption running at the same time either stored its channel before this, and it is taken
        // here, or sees the flag and closes its own.
        pointerEnded_.store(true);
        pointerAllowed_ = false;
        pendingPointer_.reset();
        pointer = std::move(pointerChannel_);
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> control;
    {
        MutexLock hold(controlLock_);
        control = std::move(channel_);
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> file;
    {
        MutexLock hold(fileLock_);
        file = std::move(fileChannel_);
    }
    // Set before the channels are closed, so the amounts for them read as unknown straight away.
    for (const auto kind : {ChannelKind::control, ChannelKind::file, ChannelKind::pointer}) mirror(kind).state.store(-1);
    for (const auto& channel : {pointer, control, file}) {
        if (!channel) continue;
        // The observer is removed before Close(), so that the closing raises no event that would
        // overwrite the mirrors or report "closed". Both calls may wait for the signalling thread,
        // hence the references moved out from under the locks.
        channel->UnregisterObserver();
        channel->Close();
    }
    // The held messages are used without a lock on the main thread, so they are cleared there: in
    // place if already on it, otherwise by a posted task.
    auto discard = [](PeerMedia& self) {
        self.preGateControl_.clear();
        self.preGateBytes_ = 0;
    };
    if (main_.isCurrent()) {
        discard(*this);
    } else {
        post(discard);
    }
}

}  // namespace morlane
