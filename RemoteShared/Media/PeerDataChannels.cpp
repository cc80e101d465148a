// The session's four data channels: creation and adoption, the sends with their limits and
// refusals, the control intake with its local-path gate, pointer delivery, the refinement
// channel's traffic, and the buffered amounts that file transfer and the bulk budget read.
//
// The media engine owns every channel on its signalling thread, and a channel's Send, state and
// buffered_amount wait for that thread when called from another. So no lock of ours is ever held
// across such a call: each send runs its gate check and the send as one task on the signalling
// thread (where the peer's local-path cut runs too, so no cut comes between them), and the
// buffered amounts are mirrored into atomics from the channels' own events and after each send.

#include "RemoteShared/Media/PeerDataChannels.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "Foundation/Log.hpp"
#include "RemoteShared/Media/PeerMediaSeams.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"
#include "RemoteShared/Video/VideoRefinementChannel.hpp"
#include "RemoteShared/Video/VideoRefinementChunk.hpp"

namespace morlane {

namespace {

constexpr std::size_t kControlLimit = 16384;
constexpr std::uint64_t kControlBufferedLimit = 65536;
// Compared with greater-than, so 4096 waiting bytes is the first amount that counts as a backlog.
constexpr std::uint64_t kControlBacklog = 4095;
constexpr std::size_t kFileLimit = 65536;
constexpr std::size_t kPointerLimit = 16384;
constexpr std::size_t kRefinementLimit = 16384;
constexpr std::size_t kHeldMessageLimit = 64;
constexpr std::size_t kHeldByteLimit = 262144;
constexpr std::chrono::milliseconds kRefinementTick{50};

const Log& inputLog() {
    static const Log log("input");
    return log;
}

// Reads the system clock even when the environment supplies another one; uptime() follows the
// supplied clock, so the two must not be mixed.
double hostMs() { return std::chrono::duration<double, std::milli>(Clock::system().uptime()).count(); }

webrtc::DataBuffer binary(const std::uint8_t* data, std::size_t size) {
    return webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, size), true);
}

// None on overflow, so that callers see an unknown amount instead of a small wrapped one.
std::optional<std::uint64_t> sum(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// The mirrors hold channel states as integers. The engine's own states start at zero, which leaves
// -1 free to mean that there is no channel.
constexpr int kOpen = static_cast<int>(webrtc::DataChannelInterface::kOpen);

}  // namespace

// One data channel's observer, one per channel, so that an event names its channel without a
// lookup under a lock. The media engine calls it on its signalling thread, where the channel's
// own state and buffered amount are read without waiting.
class PeerDataChannels::ChannelObserver final : public webrtc::DataChannelObserver {
public:
    ChannelObserver(std::weak_ptr<PeerDataChannels> channels, rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                    ChannelKind kind)
        : channels_(std::move(channels)), channel_(std::move(channel)), kind_(kind) {}

    void OnStateChange() override {
        if (auto c = channels_.lock()) c->channelStateChanged(kind_, channel_);
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        if (auto c = channels_.lock()) c->channelMessage(kind_, channel_, buffer);
    }
    void OnBufferedAmountChange(uint64_t) override {
        if (auto c = channels_.lock()) c->channelBufferedAmountChanged(kind_, channel_);
    }

private:
    // Weak, so an event that arrives after the owner has gone does nothing.
    std::weak_ptr<PeerDataChannels> channels_;
    const rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    const ChannelKind kind_;
};

// The main queue must be present because it is dereferenced here; the clock may be absent, and
// then the system clock is used.
PeerDataChannels::PeerDataChannels(const Options& options, const Environment& environment, std::weak_ptr<Peer> peer)
    : isHost_(options.isHost),
      nativeDesktopCodecs_(options.nativeDesktopCodecs),
      acceptsFileChannel_(options.fileChannel),
      fullColorCapture_(options.fullColorCapture),
      main_(*environment.main),
      clock_(environment.clock ? *environment.clock : Clock::system()),
      counters_(environment.counters),
      videoFeedback_(environment.videoFeedback),
      resourceBudget_(environment.resourceBudget),
      peer_(std::move(peer)) {}

// Built in two steps because startRefinementPipe calls weak_from_this, which yields nothing until
// a shared_ptr owns the object.
std::shared_ptr<PeerDataChannels> PeerDataChannels::make(const Options& options, const Environment& environment,
                                                         std::weak_ptr<Peer> peer) {
    std::shared_ptr<PeerDataChannels> channels(new PeerDataChannels(options, environment, std::move(peer)));
    channels->startRefinementPipe();
    return channels;
}

PeerDataChannels::~PeerDataChannels() {
    // The last reference may go in a task on the refinement queue; the queue is then stopped
    // from another thread, since a queue cannot wait for itself.
    if (refinementQueue_ && refinementQueue_->isCurrent()) {
        // The queue moves into the lambda and is destroyed with it on the detached thread, where
        // waiting for the queue's last task cannot deadlock.
        std::thread([stopping = std::move(refinementQueue_)] {}).detach();
    }
}

double PeerDataChannels::uptime() const { return std::chrono::duration<double>(clock_.uptime()).count(); }

// The refinement pipe, its feedback hook and its pump.
void PeerDataChannels::startRefinementPipe() {
    // This object owns the pipe, so the pipe's hooks hold weak references; strong ones would form
    // a cycle that keeps both alive.
    const std::weak_ptr<PeerDataChannels> weak = weak_from_this();
    refinementQueue_ = std::make_unique<SerialQueue>("morlane.video.refinement-channel");
    refinementPipe_ = std::make_shared<VideoRefinementChannel>();
    // The pipe learns of any refusal, including a vanished owner, as a plain false.
    refinementPipe_->send = [weak](const Bytes& message, bool) {
        auto self = weak.lock();
        return self && self->sendRefinement(message);
    };
    refinementPipe_->image = [feedback = std::weak_ptr<VideoFeedbackContext>(videoFeedback_)](
                                 const VideoRefinementImage& image) {
        if (auto context = feedback.lock()) context->acceptRefinement(image);
    };
    // Work on the refinement queue holds the pipe, the clock and the stop flag, never this object.
    auto seconds = [clock = &clock_] { return std::chrono::duration<double>(clock->uptime()).count(); };
    videoFeedback_->setRefinementImage([weak, pipe = refinementPipe_, seconds](const VideoRefinementImage& image) {
        auto self = weak.lock();
        if (!self || self->refinementStopped_->load()) return;
        // Posted instead of called directly, because the pipe's offer, pump, receive, configure
        // and end calls all run on this queue and need no lock between them.
        self->refinementQueue_->post([pipe, image, seconds] { pipe->offer(image, seconds()); });
    });
    // The function refers to itself weakly and the pending posting holds the strong reference.
    // Once the stop flag ends the chain, nothing holds the function and it is freed.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [queue = refinementQueue_.get(), pipe = refinementPipe_, stopped = refinementStopped_, seconds,
             tickWeak = std::weak_ptr(tick)] {
        if (stopped->load()) return;
        pipe->pump(seconds());
        if (auto again = tickWeak.lock()) queue->postAfter(kRefinementTick, [again] { (*again)(); });
    };
    refinementQueue_->postAfter(kRefinementTick, [tick] { (*tick)(); });
}

// Runs the task on the main thread if both this object and the peer still exist by then; otherwise
// it is dropped silently. Both are held for the length of the task, so its references stay valid.
void PeerDataChannels::post(std::function<void(PeerDataChannels&, Peer&)> task) {
    main_.post([weak = weak_from_this(), task = std::move(task)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto peer = self->peer_.lock()) task(*self, *peer);
    });
}

void PeerDataChannels::watch(Peer& peer, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
                             ChannelKind kind) {
    // The engine keeps a bare pointer to a registered observer, so channelObservers_ has to own it
    // before the registration below.
    auto observer = std::make_shared<ChannelObserver>(weak_from_this(), channel, kind);
    {
        MutexLock hold(observersLock_);
        channelObservers_.push_back(observer);
    }
    // The mirror starts from the channel's state now; its events keep it current from here on.
    peer.onSignaling([&] {
        // Reading and registering form one task on the signalling thread, where the events are
        // raised too, so no change can fall between them and be missed.
        mirror(kind).state.store(static_cast<int>(channel->state()));
        mirror(kind).buffered.store(channel->buffered_amount());
        channel->RegisterObserver(observer.get());
    });
}

// Copies a counted reference under the lock. The caller can then use the channel with no lock
// held, and the channel object outlives a close on another thread. The other three getters work
// the same way.
rtc::scoped_refptr<webrtc::DataChannelInterface> PeerDataChannels::controlChannel() const {
    MutexLock hold(controlLock_);
    return controlChannel_;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerDataChannels::fileChannel() const {
    MutexLock hold(fileLock_);
    return fileChannel_;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerDataChannels::pointerChannel() const {
    MutexLock hold(pointerLock_);
    return pointerChannel_;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerDataChannels::refinementChannel() const {
    MutexLock hold(refinementLock_);
    return refinementChannel_;
}

// ---- opening and adopting ----

void PeerDataChannels::openHostChannels(const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& connection) {
    auto peer = peer_.lock();
    if (!peer) return;
    auto openChannel = [&](const char* label) -> rtc::scoped_refptr<webrtc::DataChannelInterface> {
        webrtc::DataChannelInit init;
        init.ordered = true;
        auto made = connection->CreateDataChannelOrError(label, &init);
        // A channel that cannot be created is left out without a report, and its sends then refuse
        // for want of a channel.
        return made.ok() ? made.MoveValue() : nullptr;
    };
    if (auto control = openChannel("control")) {
        {
            // Stored before it is watched, because the tasks posted for its events compare their
            // channel with the stored one and ignore any other.
            MutexLock hold(controlLock_);
            controlChannel_ = control;
        }
        // Outside the lock, since watch waits for the signalling thread.
        watch(*peer, control, ChannelKind::control);
    }
    if (acceptsFileChannel_) {
        if (auto file = openChannel("file")) {
            {
                MutexLock hold(fileLock_);
                fileChannel_ = file;
            }
            watch(*peer, file, ChannelKind::file);
        }
    }
}

// Takes a channel the host created, chosen by its label. A channel is closed at once if its label
// is unknown, its kind is already taken, its delivery settings do not fit, the peer is closed, or
// this side is the host.
void PeerDataChannels::adopt(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    auto peer = peer_.lock();
    const std::string label = channel->label();
    bool adopted = false;
    ChannelKind kind = ChannelKind::control;
    if (peer && !isHost_ && !peer->closed()) {
        if (label == "control") {
            MutexLock hold(controlLock_);
            if (!controlChannel_) {
                controlChannel_ = channel;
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
    watch(*peer, channel, kind);
    // A channel can be open before its observer is registered, and then no opening event follows,
    // so the opening is reported from here. The task checks again because the peer may close or
    // lose the channel before it runs.
    if (kind == ChannelKind::control && channel->state() == webrtc::DataChannelInterface::kOpen) {
        post([channel](PeerDataChannels& self, Peer& owner) {
            if (!owner.closed() && self.controlChannel() == channel) owner.controlOpened();
        });
    }
}

bool PeerDataChannels::adoptFileChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // File data needs its order kept, so an unordered channel is refused.
    if (isHost_ || !acceptsFileChannel_ || !channel->ordered()) return false;
    MutexLock hold(fileLock_);
    if (fileChannel_) return false;
    fileChannel_ = channel;
    return true;
}

bool PeerDataChannels::adoptPointerChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // Pointer positions must be unordered and sent once, so that a lost one does not hold back
    // newer ones. An absent retransmit limit compares unequal to zero and is refused too.
    if (isHost_ || channel->ordered() || channel->maxRetransmitsOpt() != 0) return false;
    MutexLock hold(pointerLock_);
    // pointerAllowed_ is set by openPointerChannel on this side as well, so a pointer channel that
    // arrives before that call is closed.
    if (pointerEnded_.load() || !pointerAllowed_ || pointerChannel_) return false;
    pointerChannel_ = channel;
    return true;
}

bool PeerDataChannels::adoptRefinementChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // Any retransmit or lifetime limit would allow pieces to be lost, so only a fully reliable,
    // ordered channel is taken.
    if (isHost_ || !nativeDesktopCodecs_ || !channel->ordered() || channel->maxRetransmitsOpt() ||
        channel->maxPacketLifeTime()) {
        return false;
    }
    MutexLock hold(refinementLock_);
    if (refinementEnded_ || refinementUnavailable_ || refinementChannel_) return false;
    refinementChannel_ = channel;
    return true;
}

void PeerDataChannels::openPointerChannel() {
    {
        MutexLock hold(pointerLock_);
        // On the phone this permission is the whole effect, and adoptPointerChannel waits for it.
        // After close the flag stays off, so a late call cannot bring the pointer back.
        if (!pointerEnded_.load()) pointerAllowed_ = true;
    }
    if (!isHost_) return;
    auto peer = peer_.lock();
    if (!peer) return;
    auto connection = peer->connection();
    if (!connection) return;
    webrtc::DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    auto made = connection->CreateDataChannelOrError("pointer-causal-1", &init);
    if (!made.ok()) return;
    auto channel = made.MoveValue();
    bool stored = false;
    {
        MutexLock hold(pointerLock_);
        // The channel was created without the lock, so close or another call may have come in
        // between. The conditions are tested again, and a channel that lost the race is closed
        // below.
        if (!pointerEnded_.load() && pointerAllowed_ && !pointerChannel_) {
            pointerChannel_ = channel;
            stored = true;
        }
    }
    if (!stored) {
        channel->Close();
        return;
    }
    watch(*peer, channel, ChannelKind::pointer);
}

void PeerDataChannels::openRefinementChannel() {
    {
        MutexLock hold(refinementLock_);
        // An early test that saves creating a channel in vain. The lock is then released for the
        // engine calls, so the test before storing is the one that decides.
        if (refinementEnded_ || refinementUnavailable_ || refinementChannel_) return;
    }
    auto peer = peer_.lock();
    if (!peer) return;
    auto connection = peer->connection();
    if (!connection) return;
    webrtc::DataChannelInit init;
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
    watch(*peer, channel, ChannelKind::refinement);
}

// ---- sending ----

void PeerDataChannels::countRefusal(const char* reason, int channelState) {
    std::int64_t count = 0;
    {
        MutexLock hold(countersLock_);
        count = ++controlCounters_.refused[reason];
    }
    // Logged after the lock is released, and just for the counts that logsCountedEvent selects, so
    // a stream of refusals does not flood the log.
    if (logsCountedEvent(count)) {
        inputLog().error("{} send refused: {} count={} channel={}",
                         {pub(isHost_ ? "host" : "phone"), pub(reason), pub(std::to_string(count)),
                          pub(channelState < 0 ? std::string("nil") : std::to_string(channelState))});
    }
}

bool PeerDataChannels::runIfInputRoutable(const std::function<void()>& work) {
    {
        // The peer reference ends with this block, so a long piece of work does not keep the peer
        // alive.
        auto peer = peer_.lock();
        if (!peer || peer->closed() || !peer->localPath().open) return false;
    }
    {
        // Reads the mirrored state instead of asking the channel, which could wait for the
        // signalling thread while the lock is held.
        MutexLock control(controlLock_);
        if (!controlChannel_ || mirror(ChannelKind::control).state.load() != kOpen) return false;
    }
    // Checked just before the posting, not held through it: typing a long text takes seconds, and
    // the main thread takes these locks to send on the channel.
    work();
    return true;
}

bool PeerDataChannels::sendControl(ByteView message) {
    // The tests up to the channel lookup run on the caller's thread and spare a trip to the
    // signalling thread. The gate is tested again there, since it may close in the meantime.
    // Refusals are counted under their own reason.
    auto peer = peer_.lock();
    if (!peer || peer->closed()) {
        countRefusal("closed", mirror(ChannelKind::control).state.load());
        return false;
    }
    if (!peer->localPath().open) {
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
    peer->onSignaling([&] {
        state = static_cast<int>(channel->state());
        if (!peer->localPathOpen()) {
            refusal = "gate";
        } else if (state != kOpen) {
            // Looks at what is already waiting and not at this message's size, so the limit can be
            // passed once: with 65535 bytes waiting, a 16384 byte message still goes and leaves up
            // to 81919.
            refusal = "channel-not-open";
        } else if (channel->buffered_amount() >= kControlBufferedLimit) {
            refusal = "buffered";
        } else {
            sent = channel->Send(binary(message.data(), message.size()));
            buffered = channel->buffered_amount();
            // Stored at once, so that inputBufferedAmount and controlBacklogged see this message
            // before the engine raises its next event.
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
    // The peak stays absent until a first send reaches this point, which keeps "nothing measured"
    // apart from a peak of zero.
    counters_->withLock([buffered](StreamCounters::State& s) {
        auto& peak = s.snapshot.inputBufferedPeakBytes;
        peak = peak ? std::max(*peak, buffered) : buffered;
    });
    return sent;
}

// Refusals are neither counted nor logged here. The resource budget is not asked either, unlike in
// sendRefinement, so pacing is left to the caller.
bool PeerDataChannels::sendFile(ByteView message) {
    if (message.size() > kFileLimit) return false;
    auto channel = fileChannel();
    if (!channel) return false;
    auto peer = peer_.lock();
    if (!peer) return false;
    bool sent = false;
    peer->onSignaling([&] {
        if (!peer->localPathOpen() || channel->state() != webrtc::DataChannelInterface::kOpen) return;
        sent = channel->Send(binary(message.data(), message.size()));
        mirror(ChannelKind::file).buffered.store(channel->buffered_amount());
    });
    return sent;
}

bool PeerDataChannels::sendRefinement(const Bytes& message) {
    auto peer = peer_.lock();
    if (!peer || message.size() > kRefinementLimit || !peer->localPathOpen()) return false;
    VideoRefinementChunk chunk;
    try {
        // Decoded just to learn the identity and direction; the original bytes are what is sent. A
        // message that does not decode is refused.
        chunk = VideoRefinementChunk::decode(message);
    } catch (const std::exception&) {
        return false;
    }
    // Image parts travel from host to phone and acknowledgements the other way, so a host sending
    // an acknowledgement does not count as the image sender.
    const bool sender = isHost_ && !chunk.ack;
    if (!videoFeedback_->permitsRefinement(chunk.identity, sender)) return false;
    // Asked after the identity check, because a true answer charges tokens and a message for an
    // outdated picture should cost none. Without a budget there is no pacing.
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
    // A cheap test of the mirror that avoids waiting for the signalling thread when the channel is
    // plainly not open.
    if (mirror(ChannelKind::refinement).state.load() != kOpen) return false;
    bool sent = false;
    peer->onSignaling([&] {
        if (!peer->localPathOpen() || channel->state() != webrtc::DataChannelInterface::kOpen) return;
        // Permission can be withdrawn while this task waits its turn, so it is asked for again
        // right before the send.
        if (!videoFeedback_->permitsRefinement(chunk.identity, sender)) return;
        sent = channel->Send(binary(message.data(), message.size()));
        mirror(ChannelKind::refinement).buffered.store(channel->buffered_amount());
    });
    return sent;
}

// ---- buffered amounts ----

std::optional<std::uint64_t> PeerDataChannels::inputBufferedAmount() const {
    // Control and pointer bytes count together as input: 100 and 20 waiting give 120, and any
    // amount above zero makes the budget hold bulk data back. Without an open control channel the
    // amount is unknown, which the budget refuses as well.
    const auto& control = mirror(ChannelKind::control);
    if (control.state.load() != kOpen) return std::nullopt;
    const std::uint64_t amount = control.buffered.load();
    const auto& pointer = mirror(ChannelKind::pointer);
    if (!pointerEnded_.load() && pointer.state.load() == kOpen) return sum(amount, pointer.buffered.load());
    return amount;
}

std::optional<std::uint64_t> PeerDataChannels::aggregateBulkBuffered() const {
    {
        MutexLock hold(refinementLock_);
        // Once refinement has ended the amount is reported as unknown, so a budget check made with
        // it fails.
        if (refinementEnded_) return std::nullopt;
    }
    std::uint64_t total = 0;
    for (const auto kind : {ChannelKind::file, ChannelKind::refinement}) {
        const int state = mirror(kind).state.load();
        // A channel that does not exist adds nothing, but one that is connecting or closing makes
        // the whole sum unknown. An open file channel with 3000 bytes and no refinement channel
        // gives 3000; with a connecting refinement channel the answer is none.
        if (state < 0) continue;
        if (state != kOpen) return std::nullopt;
        auto next = sum(total, mirror(kind).buffered.load());
        if (!next) return std::nullopt;
        total = *next;
    }
    return total;
}

std::optional<std::uint64_t> PeerDataChannels::controlBufferedAmount() const {
    const auto& control = mirror(ChannelKind::control);
    if (control.state.load() != kOpen) return std::nullopt;
    return control.buffered.load();
}

bool PeerDataChannels::controlBacklogged() const {
    const auto backlog = controlBufferedAmount();
    // An unknown amount, as when the channel is not open, does not count as a backlog.
    return backlog && *backlog > kControlBacklog;
}

std::optional<std::uint64_t> PeerDataChannels::fileBufferedAmount() const {
    const auto& file = mirror(ChannelKind::file);
    if (file.state.load() != kOpen) return std::nullopt;
    return file.buffered.load();
}

// ---- channel events (signalling thread) ----

void PeerDataChannels::channelStateChanged(ChannelKind kind,
                                           const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    auto peer = peer_.lock();
    if (!peer) return;
    const auto state = channel->state();
    // The mirrors are updated before anything is posted or notified, so whoever reacts to the
    // event already reads the new state.
    mirror(kind).state.store(static_cast<int>(state));
    mirror(kind).buffered.store(channel->buffered_amount());
    switch (kind) {
    case ChannelKind::control:
        // The state is captured with the event, since the channel may have moved on when the main
        // thread gets to it. Events of a channel that close has already taken away are ignored.
        post([channel, state](PeerDataChannels& self, Peer& owner) {
            if (owner.closed() || self.controlChannel() != channel) return;
            if (state == webrtc::DataChannelInterface::kOpen) {
                owner.controlOpened();
            } else if (state == webrtc::DataChannelInterface::kClosed) {
                owner.report("closed");
            }
        });
        break;
    case ChannelKind::file:
        // Closing changes the aggregate bulk amount without a buffered-amount event of its own
        // being certain, so the same notice is given here.
        if (state == webrtc::DataChannelInterface::kClosed) peer->bulkBufferedAmountChanged();
        break;
    case ChannelKind::refinement:
        if (state == webrtc::DataChannelInterface::kClosed) retireRefinementChannel(channel);
        break;
    case ChannelKind::pointer:
        break;
    }
}

void PeerDataChannels::channelBufferedAmountChanged(ChannelKind kind,
                                                    const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    auto peer = peer_.lock();
    if (!peer) return;
    mirror(kind).buffered.store(channel->buffered_amount());
    // Control and pointer changes need no notice; their readers look at the mirror when they need
    // the amount.
    if (kind == ChannelKind::file || kind == ChannelKind::refinement) peer->bulkBufferedAmountChanged();
}

void PeerDataChannels::channelMessage(ChannelKind kind, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
                                      const webrtc::DataBuffer& buffer) {
    auto peer = peer_.lock();
    if (!peer) return;
    // Taken before any queueing, so the time a message waits for another thread does not count as
    // arrival delay.
    const double arrivedMs = hostMs();
    const std::size_t size = buffer.data.size();
    switch (kind) {
    case ChannelKind::refinement: {
        if (!buffer.binary || size > kRefinementLimit || !peer->localPathOpen()) return;
        Bytes message(buffer.data.cdata(), buffer.data.cdata() + size);
        try {
            // The direction must fit the role: a host accepts acknowledgements alone, and a phone
            // accepts everything else.
            if (VideoRefinementChunk::decode(message).ack != isHost_) return;
        } catch (const std::exception&) {
            return;
        }
        if (refinementStopped_->load()) return;
        refinementQueue_->post([weak = weak_from_this(), pipe = refinementPipe_, message = std::move(message)] {
            auto self = weak.lock();
            if (!self) return;
            auto owner = self->peer_.lock();
            // The path may have been cut while the message waited on the refinement queue, so the
            // gate is asked again before the pipe sees it.
            if (!owner || !owner->localPathOpen()) return;
            pipe->receive(message, self->uptime());
        });
        return;
    }
    case ChannelKind::pointer:
        if (!buffer.binary) return;
        // The size limit and the gate are tested in receivePointer.
        receivePointer(*peer, Bytes(buffer.data.cdata(), buffer.data.cdata() + size), arrivedMs);
        return;
    case ChannelKind::file: {
        if (!buffer.binary || size > kFileLimit || !peer->localPathOpen()) return;
        // Stays on the media engine's thread.
        peer->fileMessage(Bytes(buffer.data.cdata(), buffer.data.cdata() + size));
        return;
    }
    case ChannelKind::control:
        break;
    }
    // A text or oversized message on the control channel is reported to the peer as a failure,
    // whereas the other channels just drop such messages.
    if (!buffer.binary || size > kControlLimit) {
        post([channel](PeerDataChannels& self, Peer& owner) {
            if (!owner.closed() && self.controlChannel() == channel) owner.report("failed");
        });
        return;
    }
    // The frame count and the time are sampled on arrival, so a busy main thread does not shift
    // them.
    const std::int64_t frames = counters_->arrivedFramesTotal();
    const double at = uptime();
    post([channel, message = Bytes(buffer.data.cdata(), buffer.data.cdata() + size), frames, at,
          arrivedMs](PeerDataChannels& self, Peer& owner) mutable {
        self.controlArrived(owner, channel, std::move(message), frames, at, arrivedMs);
    });
}

// ---- receiving (main) ----

void PeerDataChannels::controlArrived(Peer& peer, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
                                      Bytes message, std::int64_t frames, double at, double ms) {
    // Messages still queued when the channel was taken away by close are dropped here.
    if (peer.closed() || controlChannel() != channel) return;
    const char* role = isHost_ ? "host" : "phone";
    std::int64_t received = 0;
    {
        MutexLock hold(countersLock_);
        received = ++controlCounters_.received;
    }
    const auto path = peer.localPath();
    if (!path.open) {
        // Messages are held just while the path has not opened yet; after it has opened once and
        // closed again they are dropped. Both limits apply: the 65th small message is dropped, and
        // sixteen messages of 16384 bytes already fill the byte limit.
        if (!path.everOpened && heldControl_.size() < kHeldMessageLimit &&
            heldBytes_ + message.size() <= kHeldByteLimit) {
            // Added first, because the next statement moves the message away and its size with it.
            heldBytes_ += message.size();
            heldControl_.push_back({std::move(message), frames, at, ms});
            {
                MutexLock hold(countersLock_);
                controlCounters_.heldBeforeGate += 1;
            }
            inputLog().info("{} control held until local path authorization ({} held)",
                            {pub(role), pub(std::to_string(heldControl_.size()))});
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
    deliverControl(peer, {std::move(message), frames, at, ms});
}

// Publishes the arrival values before the handler runs, so that the handler can ask when its
// message came in, and withdraws the millisecond time afterwards.
void PeerDataChannels::deliverControl(Peer& peer, const HeldControl& message) {
    lastControlArrivedFrames_ = message.arrivedFrames;
    lastControlArrivedAt_ = message.arrivedAt;
    {
        MutexLock hold(arrivalLock_);
        lastControlArrivalMs_ = message.arrivedMs;
    }
    // Called with arrivalLock_ released, since the handler may call lastControlArrivalMs, which
    // takes it.
    peer.controlMessage(message.data);
    MutexLock hold(arrivalLock_);
    lastControlArrivalMs_.reset();
}

// Has a value while deliverControl is running a handler, and none between messages.
std::optional<double> PeerDataChannels::lastControlArrivalMs() const {
    MutexLock hold(arrivalLock_);
    return lastControlArrivalMs_;
}

ControlChannelCounters PeerDataChannels::controlCounters() const {
    MutexLock hold(countersLock_);
    return controlCounters_;
}

void PeerDataChannels::releaseHeldControl() {
    if (heldControl_.empty()) return;
    auto peer = peer_.lock();
    if (!peer || !peer->localPath().open) return;
    // Moved out before delivery, so a handler that leads back here finds an empty list and
    // delivers nothing twice.
    auto held = std::move(heldControl_);
    heldControl_.clear();
    heldBytes_ = 0;
    {
        MutexLock hold(countersLock_);
        controlCounters_.releasedAfterGate += static_cast<std::int64_t>(held.size());
    }
    inputLog().info("{} released {} control messages held until the local path was authorized",
                    {pub(isHost_ ? "host" : "phone"), pub(std::to_string(held.size()))});
    for (const auto& message : held) {
        // A delivered message can itself close the peer or the path, and the rest of the batch is
        // then dropped. The released counter has already included it.
        if (peer->closed() || !peer->localPath().open) return;
        deliverControl(*peer, message);
    }
}

void PeerDataChannels::receivePointer(Peer& peer, Bytes message, double arrivedMs) {
    if (message.size() > kPointerLimit || !peer.localPathOpen()) return;
    {
        MutexLock hold(pointerLock_);
        if (pointerEnded_.load()) return;
        // A newer position replaces the waiting one. If three arrive before the main thread runs,
        // one task was posted and it delivers the third.
        pendingPointer_ = PendingPointer{std::move(message), arrivedMs};
        if (pointerDeliveryScheduled_) return;
        pointerDeliveryScheduled_ = true;
    }
    post([](PeerDataChannels& self, Peer& owner) { self.deliverPointer(owner); });
}

void PeerDataChannels::deliverPointer(Peer& peer) {
    std::optional<PendingPointer> pending;
    {
        MutexLock hold(pointerLock_);
        pending = std::move(pendingPointer_);
        pendingPointer_.reset();
        // Cleared under the same lock that takes the message, so a position arriving from now on
        // posts a new task and is not left waiting.
        pointerDeliveryScheduled_ = false;
        if (pointerEnded_.load()) return;
    }
    if (!pending || !peer.localPathOpen()) return;
    // Set just for the length of the handler, like the control arrival time, but without a lock.
    pointerArrivalMs_ = pending->arrivedMs;
    peer.pointerMessage(pending->data);
    pointerArrivalMs_.reset();
}

// ---- refinement switch, retirement and close ----

void PeerDataChannels::configureVideoRefinement(bool enabled, std::uint64_t geometry, std::uint64_t scope) {
    bool effective = false;
    {
        MutexLock hold(refinementLock_);
        effective = enabled && !fullColorCapture_ && !refinementEnded_ && !refinementUnavailable_;
    }
    // Called after the lock is released, because openRefinementChannel takes it itself. A phone
    // opens nothing here and waits to adopt the host's channel.
    if (effective && isHost_) openRefinementChannel();
    if (!effective) videoFeedback_->disableRefinement();
    auto configure = [&] { refinementPipe_->configure(effective, geometry, scope); };
    // Waiting for the queue from one of its own tasks would never end, so the work is then done in
    // place. Either way the pipe has the new settings when this returns.
    if (refinementQueue_->isCurrent()) {
        configure();
    } else {
        refinementQueue_->sync(configure);
    }
}

void PeerDataChannels::requestRefinementCapture(bool on) {
    MutexLock hold(refinementLock_);
    if (refinementEnded_) return;
    // Asking for capture has no effect where refinement cannot run, so readers of the flag need
    // not repeat these conditions. After the end the flag keeps its last value.
    requestedRefinementCapture_ = on && !fullColorCapture_ && !refinementUnavailable_ && nativeDesktopCodecs_;
}

bool PeerDataChannels::requestedRefinementCapture() const {
    MutexLock hold(refinementLock_);
    return requestedRefinementCapture_;
}

bool PeerDataChannels::refinementUnavailable() const {
    MutexLock hold(refinementLock_);
    return refinementUnavailable_;
}

void PeerDataChannels::retireRefinementChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    // Posted because the closing event comes on the signalling thread, and the pipe has to be
    // ended on its own queue.
    refinementQueue_->post([weak = weak_from_this(), channel] {
        auto self = weak.lock();
        if (!self) return;
        {
            MutexLock hold(self->refinementLock_);
            // Close may have taken the channel already, or an earlier task may have retired it;
            // then there is nothing left to do.
            if (self->refinementChannel_ != channel) return;
        }
        self->refinementPipe_->end();
        self->videoFeedback_->disableRefinement();
        {
            MutexLock hold(self->refinementLock_);
            // Tested again, since the lock was released while the pipe and the feedback were being
            // stopped.
            if (self->refinementChannel_ == channel) {
                self->refinementChannel_ = nullptr;
                // Bars both opening and adopting another refinement channel, so a channel that
                // closed is not replaced.
                self->refinementUnavailable_ = true;
                self->requestedRefinementCapture_ = false;
                // Marks the channel as absent instead of closed. aggregateBulkBuffered then skips
                // it, and file transfer can go on without refinement.
                self->mirror(ChannelKind::refinement).state.store(-1);
            }
        }
        channel->UnregisterObserver();
        if (auto peer = self->peer_.lock()) peer->bulkBufferedAmountChanged();
    });
}

void PeerDataChannels::endRefinement() {
    rtc::scoped_refptr<webrtc::DataChannelInterface> refinement;
    // Waits for running pump and receive work to finish. It must not be called from a refinement
    // queue task, which would wait for itself.
    refinementQueue_->sync([&] {
        refinementPipe_->end();
        MutexLock hold(refinementLock_);
        refinementEnded_ = true;
        // Moved out under the lock and closed after it, because closing can wait for the
        // signalling thread.
        refinement = std::move(refinementChannel_);
    });
    if (refinement) {
        refinement->UnregisterObserver();
        refinement->Close();
    }
    // The pump reads this flag at its next tick and then stops posting itself.
    refinementStopped_->store(true);
}

// Ends the control, file and pointer channels; refinement has its own ending in endRefinement. A
// second call finds the channels gone and closes nothing again.
void PeerDataChannels::close() {
    rtc::scoped_refptr<webrtc::DataChannelInterface> pointer;
    {
        MutexLock hold(pointerLock_);
        // Set under the lock that the storing code also holds, so a pointer channel being opened
        // or adopted is either seen here and closed or refused there.
        pointerEnded_.store(true);
        pointerAllowed_ = false;
        pendingPointer_.reset();
        pointer = std::move(pointerChannel_);
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> control;
    {
        MutexLock hold(controlLock_);
        control = std::move(controlChannel_);
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> file;
    {
        MutexLock hold(fileLock_);
        file = std::move(fileChannel_);
    }
    // Done before the channels are closed, so readers of the buffered amounts already find no
    // channel while the closing is under way.
    for (const auto kind : {ChannelKind::control, ChannelKind::file, ChannelKind::pointer}) mirror(kind).state.store(-1);
    for (const auto& channel : {pointer, control, file}) {
        if (!channel) continue;
        // The observer goes first, so that a close made from this side does not come back as an
        // event and get reported as "closed".
        channel->UnregisterObserver();
        channel->Close();
    }
    // The held messages belong to the main thread and have no lock, so they are cleared there: at
    // once if this is the main thread, otherwise in a task that does nothing if the object has
    // gone by then.
    auto discard = [](PeerDataChannels& self) {
        self.heldControl_.clear();
        self.heldBytes_ = 0;
    };
    if (main_.isCurrent()) {
        discard(*this);
    } else {
        main_.post([weak = weak_from_this(), discard] {
            if (auto self = weak.lock()) discard(*self);
        });
    }
}

}  // namespace morlane
