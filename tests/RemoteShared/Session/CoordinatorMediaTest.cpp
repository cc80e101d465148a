// The local link proof phase, media start and the media session's events, against fake
// proofs and media sessions in virtual time.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The status after a session has ended while the host stays registered. Tests compare with it to
// show that a failure cost the session but not the registration.
const std::string kReady = "Ready for your paired phone";

// The kind is the part that matters to these tests, as the fake engine's journal lists received
// signals by kind. The candidate text is therefore the same for each one, even for an answer.
Bytes signalBody(const std::string& kind) {
    MediaSignal signal;
    signal.kind = kind;
    signal.candidate = "candidate:1 1 udp 1 192.0.2.4 4000 typ host";
    return toBytes(writeJson(signal.toJson(), JsonForm::plain));
}

// The defaults give a packet that the control channel accepts if its session and sequence fit.
// Passing another action, such as "nonsense", yields one that decodes but fails validation.
Bytes packetBytes(const std::string& session, std::uint64_t sequence, const std::string& action = "heartbeat") {
    ControlPacket packet;
    packet.session = session;
    packet.sequence = sequence;
    packet.action.action = action;
    return toBytes(packet.encode());
}

// Registered with a route of the given access and a session accepted; the phone's next step is
// its acknowledgement.
struct Accepted : Harness {
    // Initialized by a member function that uses the harness. This works because the base class is
    // fully constructed before the members are.
    PhoneSide phone;
    explicit Accepted(const std::string& access = "local") : phone(storePairedAndOpen(access)) {}

    PhoneSide storePairedAndOpen(const std::string& access) {
        storePaired();
        registerHost();
        cloud->deliver(routeMessage(access));
        return openSession();
    }
    void ack() { cloud->deliver(phone.message("acceptedAck", toBytes(R"({"name":"Ana's phone"})"))); }
    // Runs the builder off the main executor, then the hop back.
    void buildProof() {
        proofQueue.runUntilIdle();
        run();
    }
    // Valid once the builder has produced a proof, so call buildProof() first; back() on an empty
    // vector is undefined.
    FakeProof& proof() { return *proofs.back(); }
};

TEST(CoordinatorLocalProofTest, ProofRunsBeforeTheOfferAndHeldSignalsFollowInOrder) {
    Accepted h;
    h.ack();
    // On a local route the acknowledgement starts the proof and not the media. On a remote route,
    // which other tests use, the same message creates the media session directly.
    EXPECT_TRUE(h.engine->made.empty());
    // The phone's endpoint and signals arrive while the builder still runs off the main executor.
    h.cloud->deliver(h.phone.message("localEndpoint", toBytes(R"({"address":"192.0.2.4","port":4000})")));
    EXPECT_TRUE(h.proofs.empty());
    h.buildProof();
    ASSERT_EQ(h.proofs.size(), 1u);
    ASSERT_EQ(h.proof().peers.size(), 1u);  // the held endpoint, applied when the proof exists
    EXPECT_EQ(h.proof().peers[0].port, 4000);
    EXPECT_TRUE(h.logs->contains("applying peer endpoint received before the proof existed"));
    const auto sent = h.hostMessages(h.phone);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "localEndpoint");
    EXPECT_EQ(LocalProbeEndpoint::decode(toString(*sent[0].body)).port, 40000);

    h.cloud->deliver(h.phone.message("media", signalBody("answer")));
    h.cloud->deliver(h.phone.message("media", signalBody("candidate")));
    EXPECT_TRUE(h.engine->made.empty());

    // The proof has 8 s. Success at 7 s is in time, and the later 2 s take the clock to 9 s, past
    // the point where a timer left running would have recorded a failure.
    h.main.advance(7s);
    h.proof().onProven(ProvenLocalLink{"192.0.2.10", "192.0.2.4"});
    h.run();
    EXPECT_EQ(h.c().localProofSummary(), "challenging");
    ASSERT_EQ(h.engine->made.size(), 1u);
    EXPECT_EQ(h.media().configuration.localLink, (ProvenLocalLink{"192.0.2.10", "192.0.2.4"}));
    EXPECT_EQ(h.engine->journal, (std::vector<std::string>{"create", "offer", "receive:answer", "receive:candidate"}));
    h.main.advance(2s);  // the proof's time-out was cancelled
    EXPECT_FALSE(h.c().lastSessionFailure());
}

TEST(CoordinatorLocalProofTest, FailuresOfThePhase) {
    struct Row {
        const char* name;
        std::function<void(Accepted&)> act;
        std::string failure;
        std::optional<std::string> summary;
    };
    // Each action runs 7.999 s into the proof. The time-out text depends on whether the proof
    // reports the permission as denied at that moment, which is why the second row sets the flag
    // before advancing. The two callback rows fail the session without waiting for the timer.
    const std::vector<Row> rows = {
        {"time-out", [](Accepted& h) { h.main.advance(8s); },
         "The devices could not verify a directly attached local link.", "challenging"},
        {"time-out with the permission denied",
         [](Accepted& h) {
             h.proof().denied = true;
             h.main.advance(8s);
         },
         "Local Network access is off for Morlane.", "challenging"},
        {"permission denied", [](Accepted& h) {
             h.proof().summary = "denied";
             h.proof().onLocalNetworkDenied();
         },
         "Local Network access is off for Morlane.", "denied"},
        {"network changed", [](Accepted& h) { h.proof().onInvalidated(); },
         "The local network changed. Reconnect to verify the route again.", "challenging"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Accepted h;
        h.ack();
        h.buildProof();
        // One millisecond before the limit nothing may have failed yet; this pins the lower side
        // of the 8 s.
        h.main.advance(7999ms);
        EXPECT_FALSE(h.c().lastSessionFailure());
        row.act(h);
        h.run();
        EXPECT_EQ(h.c().lastSessionFailure(), row.failure);
        // The summary is read after the proof was closed, so the coordinator has to keep the text
        // beyond the end of the session.
        EXPECT_EQ(h.c().localProofSummary(), row.summary);
        EXPECT_EQ(h.proof().closes, 1);
        EXPECT_EQ(h.c().status(), kReady);
    }

    // With no usable link the builder returns no proof. The session then fails as soon as that
    // result is back on the main executor, and no clock time has to pass.
    Accepted none;
    none.builderFindsLink = false;
    none.ack();
    none.buildProof();
    EXPECT_EQ(none.c().localProofSummary(), "not started: no single directly attached Wi-Fi or Ethernet path");
    EXPECT_EQ(none.c().lastSessionFailure(), "No directly attached Wi-Fi or Ethernet link is available.");
}

TEST(CoordinatorLocalProofTest, StalePreparationsAndCallbacksDoNothing) {
    // A session reset while the builder runs: the finished preparation closes its proof.
    Accepted h;
    h.ack();
    h.c().peerDisconnected();
    h.buildProof();
    ASSERT_EQ(h.proofs.size(), 1u);
    EXPECT_EQ(h.proof().closes, 1);
    // The phone must not be told an endpoint for a proof that was closed on arrival. Both outcomes
    // are accepted: no host message at all, or a last one of another kind.
    EXPECT_TRUE(h.hostMessages(h.phone).empty() || h.hostMessages(h.phone).back().kind != "localEndpoint");

    // A second acknowledgement during the preparation starts nothing new (it is stale anyway).
    Accepted twice;
    twice.ack();
    twice.ack();
    twice.buildProof();
    EXPECT_EQ(twice.proofs.size(), 1u);

    // The route epoch changes while the proof runs: onProven and the proof's time-out do
    // nothing; the hand-shake time-out armed at acceptance still ends the session.
    Accepted moved;
    moved.ack();
    moved.buildProof();
    moved.cloud->deliver(moved.routeMessage("remote", 2));  // same epoch series, remote now: no local epoch
    moved.proof().onProven(ProvenLocalLink{"192.0.2.10", "192.0.2.4"});
    moved.main.advance(8s);
    EXPECT_TRUE(moved.engine->made.empty());
    EXPECT_FALSE(moved.c().lastSessionFailure());
    moved.main.advance(12s);  // 20 s after the acceptance
    EXPECT_TRUE(moved.c().session().empty());
    EXPECT_EQ(moved.c().status(), kReady);
}

// The hand-shake timer starts at the acceptance, and neither the acknowledgement nor the start of
// the proof restarts it. Whichever limit is reached first ends the session; here it is the
// hand-shake's, and the running proof is closed with it.
TEST(CoordinatorLocalProofTest, HandshakeTimeOutKeepsRunningDuringTheProof) {
    Accepted h;
    h.main.advance(15s);
    h.ack();
    h.buildProof();
    h.main.advance(5s);  // 20 s after the acceptance, 3 s before the proof's own time-out
    EXPECT_TRUE(h.c().session().empty());
    EXPECT_FALSE(h.c().lastSessionFailure());  // a departure, not a failure
    EXPECT_EQ(h.proof().closes, 1);
}

TEST(CoordinatorLocalProofTest, HeldSignalsAndEndpointsHaveLimits) {
    Accepted h;
    h.ack();
    h.buildProof();
    h.cloud->deliver(h.phone.message("localEndpoint", toBytes(R"({"address":"192.0.2.4","port":4000})")));
    EXPECT_EQ(h.proof().peers.size(), 1u);  // applied at once
    h.cloud->deliver(h.phone.message("localEndpoint", toBytes(R"({"address":"192.0.2.5","port":4001})")));
    EXPECT_EQ(h.proof().peers.size(), 1u);  // the first endpoint wins
    // Up to 64 signals are held while the link is unproven. One more ends the session instead of
    // being dropped, so the media session cannot start from an incomplete list.
    for (int i = 0; i < 64; ++i) h.cloud->deliver(h.phone.message("media", signalBody("candidate")));
    EXPECT_FALSE(h.c().session().empty());
    h.cloud->deliver(h.phone.message("media", signalBody("candidate")));  // the 65th
    EXPECT_TRUE(h.c().session().empty());
}

// ---- media start ----

TEST(CoordinatorMediaTest, RelayDecisionAtMediaStart) {
    // A "relay" policy needs a relay server among the addresses. With STUN alone the session fails
    // and no media is made; with a turns: address the media is created with forceRelay set. Under
    // "all" the STUN address suffices and relaying is not forced.
    struct Row {
        const char* name;
        std::vector<std::string> urls;
        std::string policy;
        std::optional<std::string> failure;
        bool forceRelay;
    };
    const std::vector<Row> rows = {
        {"relay policy, STUN only", {"stun:192.0.2.1"}, "relay", "The connection service requires a relay, but none was provided.", false},
        {"relay policy with turns", {"turns:192.0.2.1:443"}, "relay", std::nullopt, true},
        {"all", {"stun:192.0.2.1"}, "all", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Accepted h("remote");
        RelayMessage ice;
        ice.type = "ice";
        ice.servers = std::vector<ICEServerConfiguration>{{row.urls, std::nullopt, std::nullopt}};
        ice.policy = row.policy;
        h.cloud->deliver(ice);
        // The remote route has no proof phase, so the decision is made inside this delivery and
        // can be checked without running the executor.
        h.ack();
        EXPECT_EQ(h.c().lastSessionFailure(), row.failure);
        EXPECT_EQ(h.engine->made.size(), row.failure ? 0u : 1u);
        if (!row.failure) {
            EXPECT_EQ(h.media().configuration.forceRelay, row.forceRelay);
            EXPECT_TRUE(h.media().configuration.fileChannel);
            EXPECT_FALSE(h.media().configuration.hevc);
        }
    }
}

TEST(CoordinatorMediaTest, OneMediaSessionPerSession) {
    Accepted h("remote");
    h.ack();
    // The acknowledgement has already started the media, so this direct call must change nothing.
    // The one after stop() finds no session to make media for. std::nullopt means that there is no
    // proven local link.
    h.c().finishMedia(std::nullopt);
    EXPECT_EQ(h.engine->made.size(), 1u);
    h.c().stop();
    EXPECT_EQ(h.media().closes, 1);
    h.c().finishMedia(std::nullopt);
    EXPECT_EQ(h.engine->made.size(), 1u);
}

TEST(CoordinatorMediaTest, FailureDuringTheOfferEndsTheSessionAtOnce) {
    Accepted h("remote");
    // The fake fails while the offer is being made, when the coordinator is still busy starting
    // the media. Once the executor has run, the session is gone and its media was closed once, not
    // twice.
    h.engine->failDuringOffer = true;
    h.ack();
    h.run();
    EXPECT_TRUE(h.c().session().empty());
    EXPECT_EQ(h.c().status(), kReady);
    EXPECT_EQ(h.media().closes, 1);
}

TEST(CoordinatorMediaTest, StateWords) {
    struct Row {
        const char* word;
        bool dtls;
        bool sessionEnds;
        std::optional<std::string> failure;
    };
    // "failed", "disconnected" and "closed" end the session, and the DTLS flag turns "failed" into
    // a recorded failure with its own text. Another word, such as "checking", leaves the session
    // open and is shown as the status unchanged.
    const std::vector<Row> rows = {
        {"failed", true, true, "Secure connection failed. Reconnect or pair again on your computer."},
        {"failed", false, true, std::nullopt},
        {"disconnected", false, true, std::nullopt},
        {"closed", false, true, std::nullopt},
        {"checking", false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.word) + (row.dtls ? " dtls" : ""));
        Accepted h("remote");
        h.connectMedia(h.phone);
        h.media().dtls = row.dtls;
        h.media().onState(row.word);
        h.run();
        EXPECT_EQ(h.c().session().empty(), row.sessionEnds);
        EXPECT_EQ(h.c().lastSessionFailure(), row.failure);
        EXPECT_EQ(h.c().status(), row.sessionEnds ? kReady : row.word);
    }
}

TEST(CoordinatorMediaTest, DiagnosticsFilesAndEventsOfAClosedSession) {
    Accepted h("remote");
    std::vector<Bytes> files;
    int wakes = 0;
    h.c().fileReceive = [&](const Bytes& bytes) { files.push_back(bytes); };
    h.c().fileWake = [&] { ++wakes; };
    h.connectMedia(h.phone);
    h.media().onDiagnostics("Direct lan 3 ms");
    h.run();
    EXPECT_EQ(h.c().diagnostics(), "Direct lan 3 ms");
    // File messages and buffer changes reach their handlers within the call, with no executor run
    // in between, unlike the diagnostics above.
    h.media().onFileMessage(Bytes{1, 2});
    h.media().onFileBufferedAmountChange();
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(wakes, 1);

    // This extra reference keeps the media session alive after the coordinator lets go of it, so
    // that its late events can be raised. They must not alter the diagnostics, and the late
    // "connected" must not count as a second authentication.
    auto old = h.engine->made.back();
    h.c().peerDisconnected();
    EXPECT_EQ(h.c().diagnostics(), "Route not measured");
    old->onState("connected");
    old->onDiagnostics("stale");
    h.run();
    EXPECT_EQ(h.c().diagnostics(), "Route not measured");
    EXPECT_EQ(h.authenticated, 1);
}

TEST(CoordinatorMediaTest, ControlChannelIntake) {
    struct Row {
        const char* name;
        std::function<Bytes(const std::string& session)> bytes;
        bool endsSession;
        std::map<std::string, std::int64_t> rejected;
    };
    // Sequence 1 has been accepted before a row's packet is sent. A higher number passes even with
    // a gap, so 2 and 9 are fine, while a second 1 is stale. A stale or foreign packet raises two
    // counters, an undecodable or invalid one raises one. The oversized message is ignored: it
    // neither counts as rejected nor ends the session.
    const std::vector<Row> rows = {
        {"next sequence", [](const std::string& s) { return packetBytes(s, 2); }, false, {}},
        {"a gap", [](const std::string& s) { return packetBytes(s, 9); }, false, {}},
        {"duplicate sequence", [](const std::string& s) { return packetBytes(s, 1); }, true,
         {{"parse-or-validate", 1}, {"stale", 1}}},
        {"another session", [](const std::string&) { return packetBytes(hex64('c'), 5); }, true,
         {{"parse-or-validate", 1}, {"stale", 1}}},
        {"undecodable", [](const std::string&) { return toBytes("{"); }, true, {{"parse-or-validate", 1}}},
        {"invalid action", [](const std::string& s) { return packetBytes(s, 2, "nonsense"); }, true,
         {{"parse-or-validate", 1}}},
        {"oversized", [](const std::string&) { return Bytes(20000, 'x'); }, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Accepted h("remote");
        std::vector<std::string> delivered;
        h.c().onControl = [&](const Bytes& bytes) { delivered.push_back(toString(bytes)); };
        h.connectMedia(h.phone);
        // The three values differ so that a mix-up would show: controlArrivedAt() has to return
        // the third, 3.25.
        h.media().arrival = ControlArrival{12.5, 7, 3.25};
        std::optional<double> arrivedAt;
        h.c().onControl = [&](const Bytes& bytes) {
            delivered.push_back(toString(bytes));
            arrivedAt = h.c().controlArrivedAt();
        };
        h.media().onControl(packetBytes(h.c().session(), 1));
        EXPECT_EQ(arrivedAt, 3.25);
        h.media().onControl(row.bytes(h.c().session()));
        EXPECT_EQ(h.c().session().empty(), row.endsSession);
        EXPECT_EQ(h.c().controlRejected(), row.rejected);
        if (row.endsSession) {
            EXPECT_EQ(h.c().lastSessionFailure(), "Invalid control message. Session ended safely.");
        }
        // The arrival values hold while onControl runs and are cleared afterwards. This is checked
        // for rejected packets too, so leaving early must not skip the clearing.
        EXPECT_FALSE(h.c().currentControlArrivalMs());
        EXPECT_FALSE(h.c().controlArrivedAt());
        EXPECT_FALSE(h.c().controlArrivedFrames());
    }
}

TEST(CoordinatorMediaTest, PointerChannelIntake) {
    Accepted h("remote");
    h.connectMedia(h.phone);
    // The pointer channel is more lenient than the control channel, where a packet of another
    // session ends the session. Content that cannot be decoded ends it here too, with a failure
    // text of its own.
    h.media().onPointerMessage(packetBytes(hex64('c'), 1));  // another session: ignored
    EXPECT_FALSE(h.c().session().empty());
    h.media().onPointerMessage(toBytes("not json"));
    EXPECT_EQ(h.c().lastSessionFailure(), "Invalid pointer checkpoint. Session ended safely.");
    EXPECT_FALSE(h.c().currentControlArrivalMs());
}

}  // namespace
}  // namespace morlane::testing
