// Control send and intake, and causal input ordering, on a live session with a fake media
// session; the phone's packets are our own records.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// A harness whose constructor leaves a paired phone in an open session with media connected, so a
// test can start with packets at once. It also plays the phone's side: phoneSends() feeds packets
// to the host, and takePackets() reads what the host sent back.
struct Live : Harness {
    PhoneSide phone;
    std::uint64_t phoneSequence = 0;

    // open() runs in the initialiser list because phone needs its result, and media is connected
    // in the body, once phone exists. The default feature is what allows the causal offer later
    // on.
    explicit Live(std::vector<std::string> features = {"input.causal.1"}) : phone(open(std::move(features))) {
        connectMedia(phone);
    }
    // Runs before phoneSequence and seen are initialised, as both are declared after phone, so it
    // must not use them.
    PhoneSide open(std::vector<std::string> features) {
        storePaired();
        registerHost();
        cloud->deliver(routeMessage("remote"));
        return openSession(features);
    }
    // Epoch 0 serves for plain packets. An action sent with an envelope must carry the envelope's
    // epoch, or the host ends the session.
    RemoteAction action(const std::string& name, std::uint64_t epoch = 0) {
        RemoteAction a;
        a.action = name;
        a.epoch = epoch;
        return a;
    }
    // A packet of the phone on the control (or pointer) channel.
    void phoneSends(const RemoteAction& a, std::optional<InputCausalEnvelope> input, bool pointer = false,
                    std::optional<std::uint64_t> sequence = {}) {
        ControlPacket packet;
        packet.session = c().session();
        // An explicit number leaves phoneSequence alone, so pointer packets with chosen numbers do
        // not disturb the numbering of the control channel.
        packet.sequence = sequence ? *sequence : ++phoneSequence;
        packet.action = a;
        packet.input = std::move(input);
        // The packet goes through its encoded form, so the host's parsing and validation are part
        // of each test.
        const Bytes bytes = toBytes(packet.encode());
        if (pointer) {
            media().onPointerMessage(bytes);
        } else {
            media().onControl(bytes);
        }
    }
    InputCausalEnvelope envelope(const std::string& kind, const std::string& nonce, const std::string& anchor,
                                 std::uint64_t epoch) {
        InputCausalEnvelope e;
        e.kind = kind;
        e.nonce = nonce;
        e.anchor = anchor;
        e.epoch = epoch;
        return e;
    }
    // The envelopes the host sent since the last call, with their carriers.
    std::vector<ControlPacket> takePackets() {
        // The fake media keeps every packet it was given; seen marks how many were handed out
        // already. Tests also call this just to discard packets before the step they care about.
        std::vector<ControlPacket> all = media().packets();
        std::vector<ControlPacket> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return out;
    }
    std::size_t seen = 0;
};

// One nonce for all tests: it identifies the phone's offer, and later envelopes have to repeat it
// to belong to the same context.
const std::string kNonce(32, 'a');

TEST(CoordinatorControlTest, SendNumbersPacketsAndRefusesWithoutSession) {
    Live h;
    EXPECT_TRUE(h.c().sendControl(h.action("heartbeat")));
    EXPECT_TRUE(h.c().sendControl(h.action("displays")));
    auto sent = h.takePackets();
    ASSERT_EQ(sent.size(), 2u);
    // Numbering starts at 1 in each session and goes up by one for each packet.
    EXPECT_EQ(sent[0].sequence, 1u);
    EXPECT_EQ(sent[1].sequence, 2u);
    EXPECT_EQ(sent[0].session, h.c().session());
    EXPECT_FALSE(sent[0].inputTiming);

    // An action that fails validation ends the session as lost.
    Live bad;
    EXPECT_FALSE(bad.c().sendControl(bad.action("nonsense")));
    EXPECT_EQ(bad.c().status(), "Connection interrupted · retrying…");

    // A channel that refuses the packet drops the phone.
    Live refused;
    refused.media().refuseSends = true;
    EXPECT_FALSE(refused.c().sendControl(refused.action("heartbeat")));
    // Unlike the invalid action above, a refused send returns the host to waiting for its phone.
    EXPECT_TRUE(refused.c().session().empty());
    EXPECT_EQ(refused.c().status(), "Ready for your paired phone");

    // The plain harness opens no session, so each send is refused and counted.
    Harness idle;
    RemoteAction heartbeat;
    heartbeat.action = "heartbeat";
    for (int i = 1; i <= 50; ++i) EXPECT_FALSE(idle.c().sendControl(heartbeat));
    EXPECT_EQ(idle.c().controlNotConnectedRefusals(), 50);
    int logged = 0;
    // Each comparison adds 0 or 1. The log is thinned out, while the counter above keeps the full
    // number.
    for (const auto& record : idle.logs->records()) logged += record.message.find("send refused") != std::string::npos;
    EXPECT_EQ(logged, 4);  // counts 1, 2, 3 and 50
    EXPECT_EQ(idle.c().inputSummary(), "no media notConnected=50 rejected=[]");
}

TEST(CoordinatorControlTest, PointerMovesMergeOnlyWhileBacklogged) {
    Live h;
    RemoteAction move = h.action("move");
    // The moves are relative, so two held moves of 1 must arrive as a single move of 2.
    move.x = 1;
    EXPECT_TRUE(h.c().sendControl(move));
    EXPECT_EQ(h.takePackets().size(), 1u);  // no backlog: out at once

    h.media().backlogged = true;
    EXPECT_TRUE(h.c().sendControl(move));
    EXPECT_TRUE(h.c().sendControl(move));
    EXPECT_TRUE(h.takePackets().empty());
    // Two moves, one merge: the first is only held, and the second is added to it.
    EXPECT_EQ(h.media().coalesced, 1);
    // A click must not overtake movement that came before it, so the held move is sent first. The
    // numbers stay consecutive because the merged move takes up only one.
    EXPECT_TRUE(h.c().sendControl(h.action("click")));
    auto sent = h.takePackets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].action.action, "move");
    EXPECT_EQ(sent[0].action.x, 2);
    EXPECT_EQ(sent[1].action.action, "click");
    EXPECT_EQ(sent[1].sequence, sent[0].sequence + 1);

    // A held move goes out after 1/30 s although the backlog persists.
    EXPECT_TRUE(h.c().sendControl(move));
    // 1/30 s is about 33.3 ms. The checks come every 8 ms, so at 32 ms the move is not yet due,
    // and the check at 40 ms sends it.
    h.main.advance(32ms);
    EXPECT_TRUE(h.takePackets().empty());
    h.main.advance(8ms);
    EXPECT_EQ(h.takePackets().size(), 1u);

    // With the backlog cleared it goes out at the next 8 ms check.
    EXPECT_TRUE(h.c().sendControl(move));
    h.media().backlogged = false;
    h.main.advance(8ms);
    EXPECT_EQ(h.takePackets().size(), 1u);
}

// Merging follows the process's stream tuning: with "QuillboxMergePointerMoves" off, every move
// goes out as it is, backlog or not.
TEST(CoordinatorControlTest, PointerMovesFollowTheStreamTuning) {
    MemoryDefaults off;
    off.set("QuillboxMergePointerMoves", false);
    // The tuning is resolved once for the process, so this call has to come before any session is
    // created. If an earlier test already resolved it with merging on, the switch has no effect
    // and the test is skipped.
    if (StreamTuning::current(&off).mergePointerMoves) {
        GTEST_SKIP() << "this process resolved its stream tuning before this test; run the test by itself";
    }
    Live h;
    h.media().backlogged = true;
    RemoteAction move = h.action("move");
    move.x = 1;
    EXPECT_TRUE(h.c().sendControl(move));
    EXPECT_TRUE(h.c().sendControl(move));
    EXPECT_EQ(h.takePackets().size(), 2u);
    EXPECT_EQ(h.media().coalesced, 0);
}

TEST(CoordinatorControlTest, IntakeRulesAfterCausalNegotiation) {
    Live h;
    std::vector<std::string> delivered;
    // Records only the action's name, which is enough to see what was passed on and in what order.
    h.c().onControl = [&](const Bytes& bytes) { delivered.push_back(RemoteAction::fromJson(parseJson(toString(bytes))).action); };
    h.phoneSends(h.action("displays"), std::nullopt);
    h.phoneSends(h.action("move"), std::nullopt);
    EXPECT_EQ(delivered, (std::vector<std::string>{"displays", "move"}));

    // The epoch has to be set before the offer arrives; without it the offer is refused as stale.
    h.c().setHostInputEpoch(1);
    h.phoneSends(h.action("heartbeat", 1), h.envelope("offer", kNonce, std::string(32, '0'), 1));
    ASSERT_TRUE(h.c().causalContext());
    h.phoneSends(h.action("heartbeat"), std::nullopt);  // plain heartbeats still pass
    EXPECT_EQ(delivered.back(), "heartbeat");
    h.phoneSends(h.action("move"), std::nullopt);  // plain input does not
    EXPECT_EQ(h.c().lastSessionFailure(), "Invalid control message. Session ended safely.");
}

TEST(CoordinatorControlTest, ArrivalTimingAndSummary) {
    Live h;
    h.media().arrival = ControlArrival{1500.0, 3, 1.5};
    // Built by hand because phoneSends() leaves the send timing empty.
    ControlPacket packet;
    packet.session = h.c().session();
    packet.sequence = 1;
    packet.action.action = "click";
    packet.inputTiming = InputSendTiming{1490.0, 2.0};
    h.media().onControl(toBytes(packet.encode()));
    ASSERT_EQ(h.media().arrivals.size(), 1u);
    EXPECT_EQ(h.media().arrivals[0].second, 1500.0);
    h.media().onControl(toBytes(packet.encode()));  // the same sequence again
    // The single repeated packet is counted under both headings. "no media" is the wording also
    // used when there is no session.
    EXPECT_EQ(h.c().inputSummary(), "no media notConnected=0 rejected=[parse-or-validate=1 stale=1]");
}

TEST(CoordinatorControlTest, PresentationDeadline) {
    Live h;
    const double at = 100;
    // Without a nearer expiry the deadline is two seconds after the given time.
    EXPECT_EQ(h.c().presentationDeadline(at), at + 2);
    // The new route lasts only half a second, which is less than two seconds and therefore
    // decides. The tolerance allows for the conversion between clocks.
    h.cloud->deliver(h.routeMessage("remote", 2, 0.5));
    EXPECT_NEAR(h.c().presentationDeadline(at).value(), at + 0.5, 1e-3);
    // Moves the wall clock past the end of the route. An expired route gives no deadline at all,
    // instead of one in the past.
    h.main.clock().setWallDate(h.wallNow() + 1);
    EXPECT_FALSE(h.c().presentationDeadline(at));
}

// ---- causal input ----

TEST(CoordinatorCausalTest, OfferAcceptAnchorMotionAndBarriers) {
    Live h;
    std::vector<InputCausalEnvelope> contexts;
    std::vector<std::pair<std::string, std::optional<std::string>>> inputs;
    std::vector<std::string> rejected;
    h.c().onCausalContext = [&](const InputCausalEnvelope& e) { contexts.push_back(e); };
    h.c().onCausalInput = [&](const InputCausalEnvelope& e, const std::optional<RemoteAction>& a) {
        inputs.push_back({e.kind, a ? std::optional<std::string>(a->action) : std::nullopt});
    };
    h.c().onCausalRejected = [&](const RemoteAction& a) { rejected.push_back(a.action); };

    // Before the host model set an epoch, an offer is refused as stale, which ends the session.
    h.phoneSends(h.action("heartbeat", 1), h.envelope("offer", kNonce, std::string(32, '0'), 1));
    EXPECT_FALSE(h.c().causalContext());
    EXPECT_EQ(h.c().lastSessionFailure(), "Invalid control message. Session ended safely.");

    Live l;
    // The copied callbacks write to the same vectors as before. The refused offer left no inputs
    // there, so the counts below belong to this session.
    l.c().onCausalContext = h.c().onCausalContext;
    l.c().onCausalInput = h.c().onCausalInput;
    l.c().onCausalRejected = h.c().onCausalRejected;
    l.c().setHostInputEpoch(1);
    // Read before the offer, because the accept must carry this existing anchor and not a new one.
    const std::string anchor1 = l.c().hostInputAnchor();
    l.phoneSends(l.action("heartbeat", 1), l.envelope("offer", kNonce, std::string(32, '0'), 1));
    auto sent = l.takePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action.action, "heartbeat");
    EXPECT_EQ(sent[0].action.epoch, 1u);
    ASSERT_TRUE(sent[0].input);
    EXPECT_EQ(sent[0].input->kind, "accept");
    EXPECT_EQ(sent[0].input->nonce, kNonce);
    EXPECT_EQ(sent[0].input->anchor, anchor1);
    // The pointer channel is opened only as part of accepting the offer.
    EXPECT_TRUE(l.media().pointerOpened);
    // The same offer again: no second accept.
    l.phoneSends(l.action("heartbeat", 1), l.envelope("offer", kNonce, std::string(32, '0'), 1));
    EXPECT_TRUE(l.takePackets().empty());

    // Motion on the pointer channel, with the replay window.
    l.phoneSends(l.action("heartbeat", 1), l.envelope("motion", kNonce, anchor1, 1), true, 10);
    l.phoneSends(l.action("heartbeat", 1), l.envelope("motion", kNonce, anchor1, 1), true, 10);  // replayed
    l.phoneSends(l.action("heartbeat", 1), l.envelope("motion", kNonce, anchor1, 1), true, 200);
    l.phoneSends(l.action("heartbeat", 1), l.envelope("motion", kNonce, anchor1, 1), true, 50);  // too old
    EXPECT_EQ(inputs.size(), 2u);

    // A barrier in the context is applied.
    l.phoneSends(l.action("click", 1), l.envelope("barrier", kNonce, anchor1, 1));
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs.back().second, "click");

    // A new epoch: a new anchor is announced; old motion is dropped.
    l.c().setHostInputEpoch(2);
    sent = l.takePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input->kind, "anchor");
    EXPECT_EQ(sent[0].input->epoch, 2u);
    const std::string anchor2 = sent[0].input->anchor;
    EXPECT_NE(anchor2, anchor1);
    EXPECT_EQ(contexts.back().anchor, anchor2);
    // Number 300 is new to the window, so it is the outdated anchor and epoch that cause the drop.
    // No rejection is reported for motion, in contrast to the click below.
    l.phoneSends(l.action("heartbeat", 1), l.envelope("motion", kNonce, anchor1, 1), true, 300);
    EXPECT_EQ(inputs.size(), 3u);

    // An outdated barrier is rejected and the anchor repeated.
    l.phoneSends(l.action("click", 1), l.envelope("barrier", kNonce, anchor1, 1));
    EXPECT_EQ(rejected, (std::vector<std::string>{"click"}));
    sent = l.takePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input->kind, "anchor");
    EXPECT_EQ(sent[0].input->anchor, anchor2);
    EXPECT_EQ(sent[0].input->epoch, 2u);
    // An outdated barrier can simply have crossed the new anchor on its way, so it costs the phone
    // one action and not the session.
    EXPECT_FALSE(l.c().session().empty());

    // Acknowledgements only for the current context.
    l.c().acknowledgeCausalInput(l.envelope("barrier", kNonce, anchor1, 1), 5);
    EXPECT_TRUE(l.takePackets().empty());
    l.c().acknowledgeCausalInput(l.envelope("barrier", kNonce, anchor2, 2), 5);
    sent = l.takePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input->kind, "ack");
    EXPECT_EQ(sent[0].input->applied, 5u);
}

TEST(CoordinatorCausalTest, RebaseAndRecovery) {
    Live h;
    h.c().setHostInputEpoch(1);
    h.phoneSends(h.action("heartbeat", 1), h.envelope("offer", kNonce, std::string(32, '0'), 1));
    const std::string anchor = h.c().hostInputAnchor();
    // Discards the accept, so the counts below start at the first rebase.
    h.takePackets();

    int recoveries = 0;
    h.c().onCausalRecovery = [&] { ++recoveries; };
    // An outdated rebase: no recovery, the current anchor repeated.
    h.phoneSends(h.action("heartbeat", 1), h.envelope("rebase", kNonce, std::string(32, 'b'), 1));
    EXPECT_EQ(recoveries, 0);
    auto sent = h.takePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input->anchor, anchor);

    // A current rebase: recovery, then one new anchor.
    h.phoneSends(h.action("heartbeat", 1), h.envelope("rebase", kNonce, anchor, 1));
    EXPECT_EQ(recoveries, 1);
    sent = h.takePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].input->anchor, anchor);

    // A recovery callback that announces a new epoch itself: no rebase anchor follows, only the
    // epoch's own anchor and the repeat of the current context.
    const std::string current = h.c().hostInputAnchor();
    // Calls back into the coordinator while it is still handling the packet, so the rebase must
    // notice afterwards that the epoch has changed.
    h.c().onCausalRecovery = [&] { h.c().setHostInputEpoch(7); };
    h.phoneSends(h.action("heartbeat", 1), h.envelope("rebase", kNonce, current, 1));
    const std::string epochAnchor = h.c().hostInputAnchor();
    sent = h.takePackets();
    // Without this check the loop would also pass if nothing had been sent.
    ASSERT_FALSE(sent.empty());
    for (const auto& packet : sent) {
        EXPECT_EQ(packet.input->epoch, 7u);
        EXPECT_EQ(packet.input->anchor, epochAnchor);
    }
}

TEST(CoordinatorCausalTest, EnvelopeErrorsEndTheSession) {
    // One packet per row. The envelope's epoch is fixed at 1 in the loop, so actionEpoch alone
    // decides whether the two agree.
    struct Row {
        const char* name;
        std::string action;
        std::uint64_t actionEpoch;
        std::string kind;
        bool pointer;
        bool ends;
        std::string failure;
    };
    const std::string control = "Invalid control message. Session ended safely.";
    const std::string pointer = "Invalid pointer checkpoint. Session ended safely.";
    // The two rows that do not end the session are packets which are ignored: an ack, and a
    // barrier on the pointer channel. The failure text depends on the channel that received the
    // packet.
    const std::vector<Row> rows = {
        {"motion on the control channel", "heartbeat", 1, "motion", false, true, control},
        {"envelope epoch differs from the action's", "heartbeat", 2, "barrier", false, true, control},
        {"accept from the phone", "heartbeat", 1, "accept", false, true, control},
        {"ack from the phone", "heartbeat", 1, "ack", false, false, ""},
        {"barrier of a non-input action", "displays", 1, "barrier", false, true, control},
        {"barrier on the pointer channel", "click", 1, "barrier", true, false, ""},
        {"pointer envelope epoch differs", "heartbeat", 3, "motion", true, true, pointer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new session for each row, since most rows end theirs.
        Live h;
        h.c().setHostInputEpoch(1);
        // Without an accepted offer there would be no context, and the packet under test could
        // fail for that reason instead of its own.
        h.phoneSends(h.action("heartbeat", 1), h.envelope("offer", kNonce, std::string(32, '0'), 1));
        // Uses the current nonce, anchor and epoch, so the row's own deviation is the only thing
        // wrong with the packet.
        h.phoneSends(h.action(row.action, row.actionEpoch), h.envelope(row.kind, kNonce, h.c().hostInputAnchor(), 1),
                     row.pointer);
        EXPECT_EQ(h.c().session().empty(), row.ends);
        if (row.ends) {
            EXPECT_EQ(h.c().lastSessionFailure(), row.failure);
        }
    }
}

}  // namespace
}  // namespace morlane::testing
