/*
 * Checks that a viewer's data channels report buffered amounts, send messages and hold back
 * control messages without touching a channel outside the signalling thread. There is no real
 * thread: FakePeer runs a signalling task inline with a thread-local flag raised, and FakeChannel
 * counts sensitive calls made while it is down. Rig wires both to the channels under test with a
 * manual clock and executor, so time and queued work advance only when a test says so. Tests adopt
 * a channel, play the engine's events through the rig, then compare what the channels report with
 * what the fakes recorded.
 */
#include "RemoteShared/Media/PeerDataChannels.hpp"

#include <gtest/gtest.h>

#include <api/make_ref_counted.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

using DataState = webrtc::DataChannelInterface::DataState;

// True while FakePeer::onSignaling runs a task on this thread: the signalling thread's stand-in.
thread_local bool onSignalingThread = false;

// A data channel whose state, buffered amount and sends count the calls made off the signalling
// thread, where the media engine's own channel would block.
class FakeChannel : public webrtc::DataChannelInterface {
public:
    FakeChannel(std::string label, bool ordered, std::optional<int> maxRetransmits)
        : label_(std::move(label)), ordered_(ordered), maxRetransmits_(maxRetransmits) {}

    // A plain pointer to a single observer, not owned; events that come while it is null are
    // dropped, though the state and the amount are still stored.
    void RegisterObserver(webrtc::DataChannelObserver* observer) override { observer_ = observer; }
    void UnregisterObserver() override { observer_ = nullptr; }
    std::string label() const override { return label_; }
    bool reliable() const override { return ordered_ && !maxRetransmits_; }
    bool ordered() const override { return ordered_; }
    absl::optional<int> maxRetransmitsOpt() const override {
        return maxRetransmits_ ? absl::optional<int>(*maxRetransmits_) : absl::nullopt;
    }
    absl::optional<int> maxPacketLifeTime() const override { return absl::nullopt; }
    int id() const override { return 0; }
    // One of three counted calls, with buffered_amount() and Send(). Label and reliability queries
    // are not counted, so they may be made from any thread without failing a test.
    DataState state() const override {
        countCall();
        return state_;
    }
    uint32_t messages_sent() const override { return static_cast<uint32_t>(sent.size()); }
    uint64_t bytes_sent() const override { return 0; }
    uint32_t messages_received() const override { return 0; }
    uint64_t bytes_received() const override { return 0; }
    uint64_t buffered_amount() const override {
        countCall();
        return buffered_;
    }
    // Unlike become(), changes the state without telling the observer.
    void Close() override { state_ = kClosed; }
    // Accepts the message whatever the state or buffered amount, and does not raise that amount. A
    // refused send in a test therefore comes from the channels' own checks and leaves `sent`
    // empty.
    bool Send(const webrtc::DataBuffer& buffer) override {
        countCall();
        sent.emplace_back(buffer.data.cdata(), buffer.data.cdata() + buffer.data.size());
        return true;
    }

    // The media engine's side, run on the signalling thread's stand-in by the rig.
    void become(DataState state) {
        // Stored before the observer is told, so that a handler that calls state() reads the new
        // value. The same order holds for the amount below.
        state_ = state;
        if (observer_) observer_->OnStateChange();
    }
    void hold(std::uint64_t bytes) {
        buffered_ = bytes;
        // The argument is the number of bytes just sent, not the level, so an observer has to ask
        // buffered_amount() for the new level while still on the signalling thread.
        if (observer_) observer_->OnBufferedAmountChange(0);
    }
    void arrive(const Bytes& message) {
        if (observer_) observer_->OnMessage(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(message.data(), message.size()), true));
    }

    std::vector<Bytes> sent;
    // Mutable because state() and buffered_amount() are const yet have to count. Expected to stay
    // at 0.
    mutable int callsOffSignaling = 0;

private:
    void countCall() const {
        if (!onSignalingThread) ++callsOffSignaling;
    }

    const std::string label_;
    const bool ordered_;
    const std::optional<int> maxRetransmits_;
    webrtc::DataChannelObserver* observer_ = nullptr;
    DataState state_ = kConnecting;
    std::uint64_t buffered_ = 0;
};

// The peer as the channels see it, with the local-path gate set by the test.
class FakePeer final : public PeerDataChannels::Peer {
public:
    struct Delivered {
        Bytes message;
        std::optional<double> arrivedAt;  // the stamp readable while the message is delivered
        // Records only whether a value was present, since the tests compare exact times through
        // arrivedAt alone.
        bool arrivalMsSet = false;
    };

    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection() const override { return nullptr; }
    // Runs the task before returning, so callers may capture locals by reference. The earlier flag
    // is restored instead of being cleared, because calls nest: Rig::adopt is already inside a
    // task when the channels may start another, and clearing would make the rest of the outer task
    // count as off the thread.
    void onSignaling(rtc::FunctionView<void()> task) const override {
        const bool outer = onSignalingThread;
        onSignalingThread = true;
        task();
        onSignalingThread = outer;
    }
    bool closed() const override { return isClosed; }
    LocalPath localPath() const override { return {open, everOpened}; }
    bool localPathOpen() const override { return open; }
    void controlOpened() override {}
    void report(const std::string&) override {}
    // Reads the stamps during the callback because they belong to the message being delivered;
    // after the release the arrival value is empty again. `channels` must be set by then.
    void controlMessage(const Bytes& message) override {
        control.push_back({message, channels->lastControlArrivedAt(), channels->lastControlArrivalMs().has_value()});
    }
    void pointerMessage(const Bytes&) override {}
    void fileMessage(const Bytes&) override {}
    void bulkBufferedAmountChanged() override {}

    std::atomic<bool> open{true};
    std::atomic<bool> everOpened{false};
    std::atomic<bool> isClosed{false};
    // Not owned; Rig sets it right after creating the channels, before a message can arrive.
    PeerDataChannels* channels = nullptr;
    std::vector<Delivered> control;
};

// A viewer's channels over a fake peer, with every channel kind accepted.
struct Rig {
    Rig() {
        PeerDataChannels::Options options;
        options.isHost = false;
        options.fileChannel = true;
        PeerDataChannels::Environment environment;
        // The environment gets plain pointers to the rig's own executor and clock, so both must
        // outlive the channels.
        environment.main = &main;
        environment.clock = &clock;
        environment.counters = std::make_shared<StreamCounters>(true);
        environment.videoFeedback = VideoFeedbackContext::make(clock);
        channels = PeerDataChannels::make(options, environment, peer);
        peer->channels = channels.get();
        channels->openPointerChannel();
    }
    // Shuts down explicitly while the executor, clock and peer still exist, since members are
    // destroyed only after this body.
    ~Rig() {
        channels->endRefinement();
        channels->close();
    }

    // A channel the host opened, adopted as the media engine's signalling thread hands it over.
    rtc::scoped_refptr<FakeChannel> adopt(const std::string& label, DataState state = DataState::kOpen) {
        // Only the pointer channel is unordered with zero retransmits; the other labels are
        // ordered and reliable. The properties have to fit the label, as a real host would open
        // them.
        const bool pointer = label == "pointer-causal-1";
        auto channel = rtc::make_ref_counted<FakeChannel>(label, !pointer, pointer ? std::optional<int>(0) : std::nullopt);
        onSignaling([&] {
            // The state is set before adoption, when no observer is registered, so the channels
            // meet a channel already in that state and get no event for it.
            channel->become(state);
            channels->adopt(channel);
        });
        return channel;
    }
    void onSignaling(rtc::FunctionView<void()> task) { peer->onSignaling(task); }

    // Declaration order matters: members are destroyed in reverse, so the channels go before the
    // peer, clock and executor they were given.
    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
    std::shared_ptr<PeerDataChannels> channels;
};

Bytes bytes(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// Input is control plus pointer, 100 + 20 = 120, and bulk is file plus refinement, 1000 + 300 =
// 1300. The sums treat a channel that is not open differently: a closing pointer just drops out
// and leaves 100, while control missing from input, or either part missing from bulk, leaves no
// value at all. A control level of 4096 already counts as backlogged.
TEST(PeerDataChannels, BufferedAmountsFollowTheChannelEventsWithoutAskingTheChannels) {
    struct Channel {
        DataState state;
        std::uint64_t buffered;
    };
    struct Row {
        const char* name;
        Channel control, pointer, file, refinement;
        std::optional<std::uint64_t> input, bulk, controlBuffered, fileBuffered;
        bool backlogged;
    };
    constexpr auto open = DataState::kOpen;
    constexpr auto connecting = DataState::kConnecting;
    constexpr auto closing = DataState::kClosing;
    const Row rows[] = {
        {"all open", {open, 100}, {open, 20}, {open, 1000}, {open, 300}, 120, 1300, 100, 1000, false},
        {"control backlog", {open, 4096}, {open, 0}, {open, 0}, {open, 0}, 4096, 0, 4096, 0, true},
        {"control not open", {connecting, 100}, {open, 20}, {open, 1000}, {open, 300}, std::nullopt, 1300,
         std::nullopt, 1000, false},
        {"pointer closing", {open, 100}, {closing, 20}, {open, 1000}, {open, 300}, 100, 1300, 100, 1000, false},
        {"file closing", {open, 100}, {open, 20}, {closing, 1000}, {open, 300}, 120, std::nullopt, 100, std::nullopt,
         false},
        {"refinement connecting", {open, 100}, {open, 20}, {open, 1000}, {connecting, 300}, 120, std::nullopt, 100,
         1000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        const std::pair<const char*, Channel> wanted[] = {
            {"control", row.control}, {"pointer-causal-1", row.pointer}, {"file", row.file}, {"refinement-1", row.refinement}};
        std::vector<rtc::scoped_refptr<FakeChannel>> made;
        for (const auto& entry : wanted) {
            // Adopted while connecting so that the wanted state and amount arrive later as events,
            // which is the path under test, and are not simply read at adoption.
            auto fake = rig.adopt(entry.first, DataState::kConnecting);
            rig.onSignaling([&] {
                fake->become(entry.second.state);
                fake->hold(entry.second.buffered);
            });
            made.push_back(fake);
        }
        EXPECT_EQ(rig.channels->inputBufferedAmount(), row.input);
        EXPECT_EQ(rig.channels->aggregateBulkBuffered(), row.bulk);
        EXPECT_EQ(rig.channels->controlBufferedAmount(), row.controlBuffered);
        EXPECT_EQ(rig.channels->fileBufferedAmount(), row.fileBuffered);
        EXPECT_EQ(rig.channels->controlBacklogged(), row.backlogged);
        // Covers adoption and the events as well as the five queries above, so a single direct
        // read in any of them fails the row.
        for (const auto& fake : made) EXPECT_EQ(fake->callsOffSignaling, 0) << fake->label();
    }
}

// The limit applies to what is buffered before the send: at 65535 the 10-byte message still goes,
// although it takes the total past 65536, and at 65536 it is refused.
TEST(PeerDataChannels, SendsCheckAndSendOnTheSignallingThreadOnly) {
    struct Row {
        const char* name;
        const char* label;
        DataState state;
        std::uint64_t buffered;
        bool sent;
    };
    const Row rows[] = {
        {"control sent", "control", DataState::kOpen, 65535, true},
        {"control refused: buffered", "control", DataState::kOpen, 65536, false},
        {"control refused: not open", "control", DataState::kConnecting, 0, false},
        {"file sent", "file", DataState::kOpen, 0, true},
        {"file refused: not open", "file", DataState::kClosing, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto channel = rig.adopt(row.label, row.state);
        rig.onSignaling([&] { channel->hold(row.buffered); });
        const Bytes message = bytes(10, 7);
        const bool control = std::string(row.label) == "control";
        EXPECT_EQ(control ? rig.channels->sendControl(message) : rig.channels->sendFile(message), row.sent);
        // Compares the recorded messages as well as the return value, so a send that reports
        // failure but still reaches the channel is caught.
        EXPECT_EQ(channel->sent, row.sent ? std::vector<Bytes>{message} : std::vector<Bytes>{});
        EXPECT_EQ(channel->callsOffSignaling, 0);
    }
}

TEST(PeerDataChannels, HeldControlIsReleasedInOrderWithItsOwnArrivalStamps) {
    Rig rig;
    // The gate is shut before the channel exists, so no message can slip through ahead of it.
    rig.peer->open = false;
    auto control = rig.adopt("control");
    std::vector<Bytes> sent;
    std::vector<double> arrivedAt;
    for (std::uint8_t i = 0; i < 3; ++i) {
        sent.push_back(bytes(10, i));
        // Read before the message arrives and before the clock moves, so it equals the stamp
        // exactly. Each message comes one second after the last, which makes a mixed-up or shared
        // stamp visible.
        arrivedAt.push_back(std::chrono::duration<double>(rig.clock.uptime()).count());
        rig.onSignaling([&] { control->arrive(sent.back()); });
        // Lets any queued work run, so the empty list checked after the loop means the messages
        // were held and not merely still waiting in the executor.
        rig.main.runUntilIdle();
        rig.clock.advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(rig.peer->control.empty());

    rig.peer->open = true;
    rig.peer->everOpened = true;
    // The clock now stands three seconds past the first arrival, so stamping at release would give
    // all three messages the same, wrong time.
    rig.channels->releaseHeldControl();
    const auto& delivered = rig.peer->control;
    // Stops the test on a mismatch, because the loop indexes `sent` and `arrivedAt` by the
    // delivered count.
    ASSERT_EQ(delivered.size(), sent.size());
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].message, sent[i]) << "message " << i;
        EXPECT_EQ(delivered[i].arrivedAt, arrivedAt[i]) << "message " << i << " keeps its arrival, not its release";
        EXPECT_TRUE(delivered[i].arrivalMsSet) << "message " << i;
    }
    // The stamp must not outlast the delivery, or later code could take it for the arrival of
    // another message.
    EXPECT_FALSE(rig.channels->lastControlArrivalMs());
    EXPECT_EQ(rig.channels->controlCounters().releasedAfterGate, 3);
}

}  // namespace
