/*
 * Runs LocalSignalingTransport against an in-memory stream network and a manually driven executor,
 * so that admission, time-outs, queue limits and faults can be checked without sockets or waiting.
 * Two real transports can talk to each other, or a test can play one side itself with frames built
 * by sealedFrame and read back by openedFrames. Endpoint turns the transport's callbacks into a
 * list of strings that the tests compare. Queued work and timers move on when the test calls
 * runUntilIdle or advance, so a check has to come after one of them.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Pairing/LocalSignalFraming.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Signaling/LocalSignalingFakeStreamSupport.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using test::FakeStreamEnd;
using test::FakeStreamNetwork;

// Both ends and the frame helpers build their values from this function, so key, room and
// identifiers agree without being passed around. A test that needs a faulty invitation changes its
// own copy.
PairInvitation invitation() {
    PairInvitation i;
    i.version = 1;
    i.server = "wss://relay.example/signal";
    i.room = std::string(64, 'a');
    i.token = std::string(64, 'b');
    i.key = Bytes(32, 0x17);
    i.expires = PairInvitation::distantFuture;
    i.name = "Desk";
    i.durableHostID = std::string(64, 'd');
    i.ownerPairID = std::string(64, 'e');
    i.localServiceName = "Morlane Desk";
    return i;
}

RelayMessage signal(const std::string& payload) {
    RelayMessage m;
    m.type = "signal";
    m.payload = payload;
    return m;
}

// A transport with a record of everything it reported.
struct Endpoint {
    // Shared ownership, as the transport is created with make_shared; its callbacks hold a plain
    // pointer back to this Endpoint.
    std::shared_ptr<LocalSignalingTransport> transport;
    std::vector<std::string> events;  // "auth", "close" and relay types ("signal:<payload>")
    // Filled just before "auth" is recorded, and empty until then, so tests check it before
    // dereferencing.
    std::optional<LocalOwnerChallenge> challenge;

    // The callbacks set in the constructor capture this, so a copy would share a transport that
    // still reports to the first object.
    Endpoint(const Endpoint&) = delete;
    Endpoint(const Defaults& defaults, ManualExecutor& main, std::shared_ptr<FakeStreamNetwork> network)
        : transport(std::make_shared<LocalSignalingTransport>(defaults, main, main.clock(), network)) {
        // Signals keep their payload in the record so that tests can tell them apart; other relay
        // types are recorded by type alone.
        transport->onMessage = [this](const RelayMessage& m) {
            events.push_back(m.type == "signal" ? "signal:" + m.payload.value_or("") : m.type);
        };
        transport->onClose = [this] { events.push_back("close"); };
        transport->onAuthenticatedLocalSignaling = [this](const LocalOwnerChallenge& c) {
            challenge = c;
            events.push_back("auth");
        };
    }
};

// One protected message sealed as `sender` seals it, behind its length header.
Bytes sealedFrame(std::string_view sender, const std::string& kind, std::uint64_t sequence, const Json& body,
                  const std::string& session) {
    // Kind, sequence and session are the caller's to choose, so a test can get one of them wrong
    // while the sealing stays correct. The request field holds the host's identifier whichever
    // side is sending.
    ProtectedMessage m;
    m.kind = kind;
    m.request = *invitation().durableHostID;
    m.session = session;
    m.sequence = sequence;
    m.body = toBytes(writeJson(body));
    // The sender's role goes into the sealing, and the reader must name the same role to open the
    // message. Framing comes last, because the length header counts the sealed bytes.
    return LocalSignalFraming::frame(SignalCipher(invitation().key, invitation().room).seal(m, sender));
}

// Splits a stream that `sender` wrote into its protected messages (a frame cut short is left out).
std::vector<ProtectedMessage> openedFrames(const Bytes& stream, std::string_view sender) {
    SignalCipher cipher(invitation().key, invitation().room);
    std::vector<ProtectedMessage> out;
    std::size_t at = 0;
    // At least the 4 header bytes must be left. For a 20-byte stream whose headers both say 10,
    // the first frame moves the position to 14; the second has only 2 payload bytes left, so the
    // loop stops with one message.
    while (at + 4 <= stream.size()) {
        const std::size_t length = LocalSignalFraming::length(ByteView(stream.data() + at, 4));
        // The loop condition guarantees that 4 bytes remain, so this unsigned subtraction cannot
        // wrap. Comparing this way round also avoids adding a large length to the position.
        if (stream.size() - at - 4 < length) break;
        out.push_back(cipher.open(toString(ByteView(stream.data() + at + 4, length)), sender));
        at += 4 + length;
    }
    return out;
}

std::vector<ProtectedMessage> hostFrames(const Bytes& stream) { return openedFrames(stream, SignalCipher::hostRole); }

// Plays the phone with hand-made frames, to send what a well-behaved phone never would.
struct RawPhone {
    // The phone's side of the connection, as rawConnect returned it; the matching host side is in
    // the network's hostEnds.
    std::shared_ptr<FakeStreamEnd> end;

    void sendFrame(const std::string& kind, std::uint64_t sequence, const Json& body, const std::string& session) {
        end->send(sealedFrame(SignalCipher::clientRole, kind, sequence, body, session), [](bool) {});
    }
};

// A real host that is already listening when a test starts, plus a real phone that stays idle
// until admitPhone connects it. Tests that need misbehaviour leave that phone alone and use
// rawPhone.
class LocalSignalingTransportTest : public ::testing::Test {
public:
    void SetUp() override {
        // A value in the second argument makes this transport the host; the phone passes nullopt
        // there. By the end of SetUp the host has recorded "registered" and nothing else.
        host.transport->connect(invitation(), std::string(64, 'f'), {"renew.1", "route.1"});
        listener().reportState(LocalStreamListener::State::ready);
        main.runUntilIdle();
    }
    // Looked up at each call instead of being kept, since a test may connect the host again or put
    // another listener under the name. It throws when nothing has listened under that name.
    test::FakeStreamListener& listener() { return *network->listeners.at("Morlane Desk"); }

    // A raw phone connection that has received the host's challenge.
    std::pair<RawPhone, LocalOwnerChallenge> rawPhone(const std::string& from = "192.168.1.20") {
        // Connecting only queues work, so the executor must run before the host's challenge can be
        // read.
        RawPhone raw{network->rawConnect("Morlane Desk", from)};
        main.runUntilIdle();
        // Taking the sent bytes also empties the record, so a later read starts after the
        // challenge.
        const auto sent = network->hostEnds.back()->takeSent();
        const auto messages = hostFrames(sent);
        // EXPECT is used because ASSERT cannot return from a function with a result; if no message
        // came, the at(0) below throws and ends the test.
        EXPECT_EQ(messages.size(), 1u);
        return {raw, LocalOwnerChallenge::fromJson(parseJson(toString(*messages.at(0).body)))};
    }

    // Admission needs several frames to cross between the two transports, hence the repeated
    // rounds. It does not check the outcome, because callers differ in what they expect; they test
    // isAuthenticated or the events themselves.
    void admitPhone() {
        phone().transport->connect(invitation(), std::nullopt, {});
        for (int i = 0; i < 10; ++i) main.runUntilIdle();
    }

    // Declared before the endpoints because their initialisers use the defaults, executor and
    // network. Members are destroyed in reverse order, so these also outlive the endpoints.
    MemoryDefaults defaults;
    ManualExecutor main;
    std::shared_ptr<FakeStreamNetwork> network = std::make_shared<FakeStreamNetwork>();
    Endpoint host{defaults, main, network};
    // Held by pointer so that a test can replace the phone with a fresh one while the host stays.
    std::unique_ptr<Endpoint> phonePtr = std::make_unique<Endpoint>(defaults, main, network);
    Endpoint& phone() { return *phonePtr; }
};

TEST_F(LocalSignalingTransportTest, PhoneAndHostCompleteAdmissionThenCarrySignals) {
    EXPECT_EQ(host.events, std::vector<std::string>{"registered"});
    admitPhone();
    // The order differs by role: the host is registered once it listens and authenticates later,
    // while the phone reports "registered" only after "auth".
    EXPECT_EQ(host.events, (std::vector<std::string>{"registered", "auth", "ice", "peer"}));
    EXPECT_EQ(phone().events, (std::vector<std::string>{"auth", "registered", "ice", "peer"}));
    ASSERT_TRUE(host.challenge && phone().challenge);
    EXPECT_EQ(*host.challenge, *phone().challenge);
    EXPECT_NO_THROW(host.challenge->validate(invitation(), main.clock().wallDate()));

    // The admission frames: challenge, proof, acknowledgement, all with sequence 0.
    const auto hostSent = hostFrames(network->hostEnds.at(0)->takeSent());
    // The host's record still starts at the beginning of the connection, so it holds the challenge
    // and the acknowledgement; the proof between them came from the phone.
    ASSERT_EQ(hostSent.size(), 2u);
    EXPECT_EQ(hostSent[0].kind, "localChallenge");
    EXPECT_EQ(hostSent[0].sequence, 0u);
    EXPECT_EQ(hostSent[0].request, *invitation().durableHostID);
    // The challenge's nonce serves as the session of the frames, which is why the hand-made frames
    // below pass the nonce as their session.
    EXPECT_EQ(hostSent[0].session, host.challenge->nonce);
    EXPECT_EQ(hostSent[1].kind, "localAck");

    host.transport->send(signal("offer-1"));
    host.transport->send(signal("offer-2"));
    phone().transport->send(signal("answer-1"));
    main.runUntilIdle();
    EXPECT_EQ(phone().events.back(), "signal:offer-2");
    EXPECT_EQ(host.events.back(), "signal:answer-1");
    // The admission frames were taken above, so only the two offers remain. Their sequences are 1
    // and 2, following the 0 used during admission.
    const auto signals = hostFrames(network->hostEnds.at(0)->takeSent());
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].kind, "localSignal");
    EXPECT_EQ(signals[0].sequence, 1u);
    EXPECT_EQ(signals[1].sequence, 2u);
    EXPECT_EQ(RelayMessage::fromJson(parseJson(toString(*signals[0].body))), signal("offer-1"));

    // After admission a further connection is cancelled at once; the admitted one stays.
    auto late = network->rawConnect("Morlane Desk", "192.168.1.30");
    main.runUntilIdle();
    EXPECT_TRUE(network->hostEnds.back()->cancelled);
    EXPECT_EQ(host.transport->connectionCount(), 1u);
    EXPECT_TRUE(host.transport->isAuthenticated());
}

TEST_F(LocalSignalingTransportTest, SilentConnectionIsDroppedAfterTheTimeoutAndListeningGoesOn) {
    // Nothing is sent from this end, but it must be followed by a run of the executor so that the
    // host has accepted it and its time-out is counting before the clock moves.
    auto silent = network->rawConnect("Morlane Desk", "192.168.1.66");
    main.runUntilIdle();
    // One millisecond short of the 3 s limit, then exactly on it: 2999 + 1 = 3000 ms. This pins
    // the limit from both sides.
    main.advance(2999ms);
    EXPECT_FALSE(network->hostEnds.back()->cancelled);
    main.advance(1ms);
    EXPECT_TRUE(network->hostEnds.back()->cancelled);
    EXPECT_EQ(host.transport->lastCloseReason(), "Local authentication timed out");
    EXPECT_FALSE(listener().cancelled);
    // A connection lost before admission sets the close reason but does not call onClose, because
    // the run itself goes on. Admitting the phone next proves that.
    EXPECT_EQ(host.events, std::vector<std::string>{"registered"});  // no onClose
    admitPhone();
    EXPECT_TRUE(host.transport->isAuthenticated());
}

TEST_F(LocalSignalingTransportTest, LegacySwitchAllowsTwentySeconds) {
    MemoryDefaults legacy;
    legacy.set(LocalSignalingTransport::kLegacyTimeoutKey, true);
    EXPECT_EQ(LocalSignalingTransport(legacy, main, main.clock(), network).hostAuthenticationTimeout(), 20s);
    EXPECT_EQ(host.transport->hostAuthenticationTimeout(), 3s);
}

TEST_F(LocalSignalingTransportTest, AdmissionsRunSideBySideSoAnotherDeviceCannotStarveTheOwner) {
    // Another device keeps connecting and staying silent.
    for (int i = 0; i < 5; ++i) network->rawConnect("Morlane Desk", "192.168.1.66");
    main.runUntilIdle();
    // Five attempts from one address leave two, so a single device cannot fill the places by
    // reconnecting.
    EXPECT_EQ(host.transport->connectionCount(), 2u);  // two per address: newer ones replace older
    main.advance(1s);
    phone().transport->connect(invitation(), std::nullopt, {});
    network->rawConnect("Morlane Desk", "192.168.1.67");  // and one more arrives right after
    for (int i = 0; i < 10; ++i) main.runUntilIdle();
    EXPECT_TRUE(host.transport->isAuthenticated());
    EXPECT_EQ(host.transport->connectionCount(), 1u);
    // Seven connections were made: five silent ones, the phone's and the one from 192.168.1.67.
    // Indexes 0 to 4 are the silent ones and must all be gone. Adding 2 to i, rather than
    // subtracting it from the size, avoids unsigned wrap-around.
    for (std::size_t i = 0; i + 2 < network->hostEnds.size(); ++i) EXPECT_TRUE(network->hostEnds[i]->cancelled);
}

TEST(LocalSignalingAdmissionCapacityTest, AFullHouseMakesRoomForTheNewcomer) {
    // Every place is taken; a newcomer is admitted in place of the oldest attempt of the address
    // holding the most (ties: the oldest such attempt), and the owner's phone still gets in.
    struct Case {
        // In the first and third cases all addresses are tied, so the oldest attempt, index 0,
        // goes. In the second, address 7 holds two, at indexes 6 and 7, and the older of them, 6,
        // goes although six other attempts are older still.
        const char* name;
        std::vector<int> crowd;  // last byte of each silent connection's address, in order
        std::size_t evicted;     // which of them gives way
    } cases[] = {
        {"four addresses holding two each", {1, 2, 3, 4, 1, 2, 3, 4}, 0},
        {"the busiest address gives way", {1, 2, 3, 4, 5, 6, 7, 7}, 6},
        {"eight addresses holding one each", {1, 2, 3, 4, 5, 6, 7, 8}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logs = std::make_shared<CapturingLogSink>();
        Log::setSink(logs);
        MemoryDefaults defaults;
        ManualExecutor main;
        auto network = std::make_shared<FakeStreamNetwork>();
        Endpoint host(defaults, main, network);
        Endpoint phone(defaults, main, network);
        host.transport->connect(invitation(), std::string(64, 'f'), {});
        network->listeners.at("Morlane Desk")->reportState(LocalStreamListener::State::ready);
        for (int last : c.crowd) network->rawConnect("Morlane Desk", "192.168.1." + std::to_string(100 + last));
        main.runUntilIdle();
        ASSERT_EQ(host.transport->connectionCount(), LocalSignalingTransport::kMaxPendingAdmissions);

        network->rawConnect("Morlane Desk", "192.168.1.200");
        main.runUntilIdle();
        EXPECT_EQ(host.transport->connectionCount(), LocalSignalingTransport::kMaxPendingAdmissions);
        for (std::size_t i = 0; i < network->hostEnds.size(); ++i) {
            // Host ends are listed in order of arrival, so index 8 is the newcomer. Comparing both
            // ways checks that the chosen one was cancelled and that the others, newcomer
            // included, were not.
            EXPECT_EQ(network->hostEnds[i]->cancelled, i == c.evicted) << "connection " << i;
        }
        EXPECT_TRUE(logs->contains("8 admissions in progress: the oldest from <private> ends for a connection from "
                                   "<private>"));

        // The house is still full here, so the real phone has to displace yet another silent
        // attempt before it can be admitted.
        phone.transport->connect(invitation(), std::nullopt, {});
        for (int i = 0; i < 10; ++i) main.runUntilIdle();
        EXPECT_TRUE(host.transport->isAuthenticated());
        EXPECT_TRUE(phone.transport->isAuthenticated());
        host.transport->close();
        phone.transport->close();
        // The sink is set through a static call, so without this later tests would keep logging
        // into this case's sink.
        Log::setSink(nullptr);
    }
}

TEST_F(LocalSignalingTransportTest, BadAdmissionFramesResetOnlyThatConnection) {
    struct Case {
        const char* name;
        std::function<void(RawPhone&, const LocalOwnerChallenge&)> act;
        std::string reason;
    } cases[] = {
        {"proof with sequence 1",
         [this](RawPhone& p, const LocalOwnerChallenge& c) {
             // The proof itself is right; only the sequence is wrong, as admission frames must
             // carry 0.
             const auto r = LocalOwnerResponse::make(c, invitation(), main.clock().wallDate());
             p.sendFrame("localProof", 1, r.toJson(), c.nonce);
         },
         "Local signaling authentication failed"},
        {"proof for another challenge",
         [this](RawPhone& p, const LocalOwnerChallenge& c) {
             // The frame carries the right session, but the proof inside answers a challenge the
             // host did not send on this connection.
             auto other = LocalOwnerChallenge::make(invitation(), main.clock().wallDate());
             const auto r = LocalOwnerResponse::make(other, invitation(), main.clock().wallDate());
             p.sendFrame("localProof", 0, r.toJson(), c.nonce);
         },
         "Local signaling authentication failed"},
        {"proof with another session",
         [this](RawPhone& p, const LocalOwnerChallenge& c) {
             // Here the proof is right and only the session around it differs from the nonce of
             // the challenge.
             const auto r = LocalOwnerResponse::make(c, invitation(), main.clock().wallDate());
             p.sendFrame("localProof", 0, r.toJson(), std::string(64, '0'));
         },
         "Local signaling authentication failed"},
        {"signal before admission",
         [](RawPhone& p, const LocalOwnerChallenge& c) { p.sendFrame("localSignal", 1, signal("x").toJson(), c.nonce); },
         "Local signaling authentication failed"},
        {"challenge sent to the host",
         [](RawPhone& p, const LocalOwnerChallenge& c) { p.sendFrame("localChallenge", 0, c.toJson(), c.nonce); },
         "Local signaling authentication failed"},
        {"zero-length header",
         [](RawPhone& p, const LocalOwnerChallenge&) { p.end->send(Bytes{0, 0, 0, 0}, [](bool) {}); },
         "Invalid local signaling frame"},
        {"oversized header",
         [](RawPhone& p, const LocalOwnerChallenge&) { p.end->send(Bytes{0, 4, 0, 1}, [](bool) {}); },
         "Invalid local signaling frame"},
        {"garbage payload",
         [](RawPhone& p, const LocalOwnerChallenge&) { p.end->send(Bytes{0, 0, 0, 3, 0xff, 0xfe, 0xfd}, [](bool) {}); },
         "Local signaling authentication failed"},
        {"stream ends mid-frame",
         [](RawPhone& p, const LocalOwnerChallenge&) {
             // The header promises 9 bytes and one arrives before the stream ends, so the fault is
             // reported as a failed read, not as a bad frame.
             p.end->send(Bytes{0, 0, 0, 9, 1}, [](bool) {});
             p.end->cancel();
         },
         "Local signaling read failed"},
    };
    // One host serves the whole table without being restarted, so each case also shows that the
    // faults before it left the listener usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [raw, challenge] = rawPhone();
        c.act(raw, challenge);
        main.runUntilIdle();
        EXPECT_TRUE(network->hostEnds.back()->cancelled);
        EXPECT_EQ(host.transport->lastCloseReason(), c.reason);
        EXPECT_EQ(host.transport->connectionCount(), 0u);
        EXPECT_FALSE(listener().cancelled);
        EXPECT_EQ(host.events, std::vector<std::string>{"registered"});
    }
}

TEST_F(LocalSignalingTransportTest, AfterAdmissionFaultsEndTheRun) {
    struct Case {
        const char* name;
        // The fixture is passed in because some faults come from the network path or the host's
        // own send, not from a frame of the phone.
        std::function<void(LocalSignalingTransportTest&, RawPhone&, const LocalOwnerChallenge&,
                           const LocalOwnerResponse&)>
            act;
        // Empty when the run is expected to survive; the checks of the close reason and the
        // listener are then skipped.
        std::string reason;
        // The events after admission only. A signal listed before "close" shows that what came
        // before the fault was still delivered.
        std::vector<std::string> tail;
    } cases[] = {
        {"repeated proof",
         [](auto&, RawPhone& p, const LocalOwnerChallenge& c, const LocalOwnerResponse& r) {
             // The same proof that was accepted a moment ago; once admitted, the host treats
             // another one as a fault.
             p.sendFrame("localProof", 0, r.toJson(), c.nonce);
         },
         "Local signaling authentication failed", {"close"}},
        {"sequence 5 then 3",
         [](auto&, RawPhone& p, const LocalOwnerChallenge& c, const LocalOwnerResponse&) {
             // Sequences must rise: 5 is delivered, then 3 is lower and ends the run, so "three"
             // never shows up in the events.
             p.sendFrame("localSignal", 5, signal("five").toJson(), c.nonce);
             p.sendFrame("localSignal", 3, signal("three").toJson(), c.nonce);
         },
         "Local signaling authentication failed", {"signal:five", "close"}},
        {"sequence 5 then 9 is fine",
         [](auto&, RawPhone& p, const LocalOwnerChallenge& c, const LocalOwnerResponse&) {
             // Gaps are allowed. Going from 5 to 9 still rises, so both signals arrive and the run
             // continues.
             p.sendFrame("localSignal", 5, signal("five").toJson(), c.nonce);
             p.sendFrame("localSignal", 9, signal("nine").toJson(), c.nonce);
         },
         "", {"signal:five", "signal:nine"}},
        {"relay message of another type",
         [](auto&, RawPhone& p, const LocalOwnerChallenge& c, const LocalOwnerResponse&) {
             // Frame kind, sequence and session are all in order; the relay message inside is at
             // fault, as its type is not "signal".
             RelayMessage m;
             m.type = "peer";
             p.sendFrame("localSignal", 1, m.toJson(), c.nonce);
         },
         "Local signaling authentication failed", {"close"}},
        {"oversized header",
         [](auto&, RawPhone& p, const LocalOwnerChallenge&, const LocalOwnerResponse&) {
             // Read with the most significant byte first, this is 4 * 65536 + 1 = 262145 bytes.
             // The header alone is enough for the refusal, as no payload follows.
             p.end->send(Bytes{0, 4, 0, 1}, [](bool) {});
         },
         "Invalid local signaling frame", {"close"}},
        {"peer hangs up",
         [](auto&, RawPhone& p, const LocalOwnerChallenge&, const LocalOwnerResponse&) { p.end->cancel(); },
         "Local signaling read failed", {"close"}},
        {"route lost",
         [](auto& t, RawPhone&, const LocalOwnerChallenge&, const LocalOwnerResponse&) {
             t.network->hostEnds.back()->reportPath(NetworkPath{});
         },
         "Local route changed", {"close"}},
        {"route moved into a tunnel",
         [](auto& t, RawPhone&, const LocalOwnerChallenge&, const LocalOwnerResponse&) {
             // The path is still satisfied, so connectivity alone does not keep the run alive; the
             // interface in use matters as well.
             NetworkPath path;
             path.status = PathStatus::satisfied;
             path.usedInterfaces = {{"wg0", 9, InterfaceType::other}};
             t.network->hostEnds.back()->reportPath(path);
         },
         "Local route changed", {"close"}},
        {"send of a register message",
         [](auto& t, RawPhone&, const LocalOwnerChallenge&, const LocalOwnerResponse&) {
             // The fault is on the host's own side here: sending a type that may not go to the
             // peer closes the transport instead of being ignored.
             RelayMessage m;
             m.type = "register";
             t.host.transport->send(m);
         },
         "Local signaling send refused", {"close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may leave the run open, as the one with sequences 5 and 9 does, and an admitted
        // peer would make the host turn away the next phone. Closing first gives every case a new
        // run.
        host.transport->close();
        host.events.clear();
        host.transport->connect(invitation(), std::string(64, 'f'), {});
        listener().reportState(LocalStreamListener::State::ready);
        auto [raw, challenge] = rawPhone();
        const auto response = LocalOwnerResponse::make(challenge, invitation(), main.clock().wallDate());
        // Path changes before admission have no effect.
        network->hostEnds.back()->reportPath(NetworkPath{});
        raw.sendFrame("localProof", 0, response.toJson(), challenge.nonce);
        main.runUntilIdle();
        ASSERT_TRUE(host.transport->isAuthenticated());
        // Drops "registered" and the admission events so that the tail holds only what the case
        // itself caused.
        host.events.clear();
        c.act(*this, raw, challenge, response);
        main.runUntilIdle();
        EXPECT_EQ(host.events, c.tail);
        if (!c.reason.empty()) {
            EXPECT_EQ(host.transport->lastCloseReason(), c.reason);
            // Unlike a fault before admission, which costs one connection, a fault of the admitted
            // peer stops the listener too.
            EXPECT_TRUE(listener().cancelled);
        }
    }
}

// The same empty path ends an admitted run with "Local route changed"; here the connection must
// stay.
TEST_F(LocalSignalingTransportTest, PathChangeBeforeAdmissionIsIgnored) {
    auto [raw, challenge] = rawPhone();
    network->hostEnds.back()->reportPath(NetworkPath{});
    main.runUntilIdle();
    EXPECT_EQ(host.transport->connectionCount(), 1u);
}

TEST_F(LocalSignalingTransportTest, SendRefusalsAndQueueLimits) {
    // Before admission any send closes the transport.
    host.transport->send(signal("early"));
    main.runUntilIdle();
    EXPECT_EQ(host.transport->lastCloseReason(), "Local signaling send refused");
    EXPECT_EQ(host.events.back(), "close");

    // Each row passes one limit. In the first, 64 waiting frames are allowed and the 65th is
    // refused. In the second, six frames make about 960 kB, under the 1048576 bytes of 1 MiB, and
    // the seventh brings the total to about 1120 kB.
    for (const auto& [name, count, size] : {std::tuple{"65th frame", 65, 100}, std::tuple{"7th frame of 160 kB lifts the queue over 1 MiB", 7, 90000}}) {
        SCOPED_TRACE(name);
        host.transport->connect(invitation(), std::string(64, 'f'), {});
        listener().reportState(LocalStreamListener::State::ready);
        // A new phone for each row, so that no state of the earlier connection is carried over.
        phonePtr = std::make_unique<Endpoint>(defaults, main, network);
        admitPhone();
        ASSERT_TRUE(host.transport->isAuthenticated());
        host.events.clear();
        // Held writes do not complete, so nothing leaves the queue and the limits are reached by
        // count and size alone. It is set after admission, which needs its own writes to go
        // through.
        network->hostEnds.back()->holdWrites = true;
        for (int i = 0; i < count; ++i) host.transport->send(signal(std::string(static_cast<std::size_t>(size), 'x')));
        main.runUntilIdle();
        EXPECT_EQ(host.transport->lastCloseReason(), "Local signaling send failed");
        EXPECT_EQ(host.events, std::vector<std::string>{"close"});
    }
}

TEST_F(LocalSignalingTransportTest, QueueDrainsOneWriteAtATime) {
    admitPhone();
    auto hostEnd = network->hostEnds.back();
    hostEnd->holdWrites = true;
    // Exactly the number that still fits; one more would close the transport, as the test of the
    // queue limits shows.
    for (int i = 0; i < 64; ++i) host.transport->send(signal("m" + std::to_string(i)));
    main.runUntilIdle();
    EXPECT_TRUE(host.transport->isAuthenticated());
    // Each round completes what is held and lets the transport start its next write. 64 rounds
    // would do for one write at a time; the six extra find nothing left to send.
    for (int i = 0; i < 70; ++i) {
        hostEnd->completeHeldWrites();
        main.runUntilIdle();
    }
    EXPECT_EQ(phone().events.back(), "signal:m63");
    host.transport->send(signal("after"));
    // Writes are still being held, so this last signal needs its own completion. Its arrival shows
    // that the drained queue starts again.
    hostEnd->completeHeldWrites();
    main.runUntilIdle();
    EXPECT_EQ(phone().events.back(), "signal:after");
}

TEST_F(LocalSignalingTransportTest, CloseIsSilentAndKeepsTheLastReason) {
    auto silent = network->rawConnect("Morlane Desk", "192.168.1.66");
    main.advance(3s);
    ASSERT_EQ(host.transport->lastCloseReason(), "Local authentication timed out");
    host.transport->checkLiveness();
    host.transport->close();
    // Longer than the 3 s and 20 s admission time-outs, so a timer that survived close would have
    // fired and shown up in the events.
    main.advance(30s);
    EXPECT_EQ(host.events, std::vector<std::string>{"registered"});
    // Closing on request neither calls onClose nor replaces the reason left by the earlier
    // time-out.
    EXPECT_EQ(host.transport->lastCloseReason(), "Local authentication timed out");
    EXPECT_TRUE(listener().cancelled);
}

TEST_F(LocalSignalingTransportTest, ListenerFailureClosesTheRun) {
    // No phone is connected at this point. Losing the listener still ends the run and calls
    // onClose, whereas losing a single unadmitted connection does not.
    listener().reportState(LocalStreamListener::State::failed);
    main.runUntilIdle();
    EXPECT_EQ(host.transport->lastCloseReason(), "Local listener unavailable");
    EXPECT_EQ(host.events.back(), "close");
}

TEST_F(LocalSignalingTransportTest, ConnectNeedsTheLocalIdentifiers) {
    // Each entry spoils one requirement of a valid invitation: a missing host identifier, owner
    // pair identifier or service name, or a key of 31 bytes instead of 32.
    for (auto strip : std::vector<std::function<void(PairInvitation&)>>{
             [](auto& i) { i.durableHostID.reset(); }, [](auto& i) { i.ownerPairID.reset(); },
             [](auto& i) { i.localServiceName.reset(); }, [](auto& i) { i.key.pop_back(); }}) {
        auto i = invitation();
        strip(i);
        // The error is thrown by connect itself, not reported later through onClose. Catching it
        // by hand lets the test check its kind as well as its type.
        try {
            host.transport->connect(i, std::string(64, 'f'), {});
            ADD_FAILURE() << "connected";
        } catch (const RemoteError& e) {
            EXPECT_EQ(e.kind(), RemoteError::Kind::invalidPairing);
        }
    }
}

TEST_F(LocalSignalingTransportTest, PhoneWithoutAnAcknowledgementTimesOutAfterTwentySeconds) {
    // A listener that never answers leaves the phone unadmitted until its own 20 s time-out.
    host.transport->close();
    // Replacing the entry in the map puts a listener with no transport behind it under the name,
    // so the phone gets no challenge.
    auto silentHost = std::make_shared<test::FakeStreamListener>();
    network->listeners["Morlane Desk"] = silentHost;
    phone().transport->connect(invitation(), std::nullopt, {});
    main.runUntilIdle();
    main.advance(19s);
    EXPECT_TRUE(phone().events.empty());
    main.advance(1s);
    // For the phone a time-out ends the whole run, so onClose is called, unlike on the host, which
    // goes on listening.
    EXPECT_EQ(phone().events, std::vector<std::string>{"close"});
    EXPECT_EQ(phone().transport->lastCloseReason(), "Local authentication timed out");
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The phone role against a host played by the test.
class LocalSignalingPhoneRoleTest : public ::testing::Test {
public:
    void SetUp() override {
        phone.transport->connect(invitation(), std::nullopt, {});
        main.runUntilIdle();
        // The phone's connection is the first one on this network; the loop over bad hosts below
        // clears the list so that this index stays right.
        hostEnd = network->hostEnds.at(0);
        // The handlers do nothing because the tests read what the phone wrote through takeSent.
        hostEnd->start([](auto) {}, [](auto) {});
        // Only prepared here, not sent, so that each test decides when the phone sees it and may
        // alter it first.
        challenge = LocalOwnerChallenge::make(invitation(), main.clock().wallDate());
    }
    // The session is separate from the body so that a test can send a challenge whose nonce does
    // not match it.
    void hostSends(const std::string& kind, std::uint64_t sequence, const Json& body, const std::string& session) {
        hostEnd->send(sealedFrame(SignalCipher::hostRole, kind, sequence, body, session), [](bool) {});
        main.runUntilIdle();
    }
    LocalOwnerResponse proofSent() {
        // The bytes are recorded at the end that wrote them, so this goes through the host end's
        // weak link to the phone's end. Reading them also removes them, so a second call would not
        // find the same proof.
        const auto sent = openedFrames(network->hostEnds.at(0)->other.lock()->takeSent(), SignalCipher::clientRole);
        EXPECT_FALSE(sent.empty());
        // The failure is already recorded; returning an empty response keeps the lines below from
        // reading an element that is not there.
        if (sent.empty()) return {};
        EXPECT_EQ(sent[0].kind, "localProof");
        EXPECT_EQ(sent[0].sequence, 0u);
        return LocalOwnerResponse::fromJson(parseJson(toString(*sent[0].body)));
    }

    MemoryDefaults defaults;
    ManualExecutor main;
    std::shared_ptr<FakeStreamNetwork> network = std::make_shared<FakeStreamNetwork>();
    Endpoint phone{defaults, main, network};
    std::shared_ptr<FakeStreamEnd> hostEnd;
    LocalOwnerChallenge challenge;
};

TEST_F(LocalSignalingPhoneRoleTest, AnswersTheChallengeAndChecksTheAcknowledgement) {
    hostSends("localChallenge", 0, challenge.toJson(), challenge.nonce);
    const auto proof = proofSent();
    EXPECT_EQ(proof.challenge, challenge);
    EXPECT_NO_THROW(proof.validate(challenge, invitation(), main.clock().wallDate()));
    // The acknowledgement repeats the phone's own proof, which ties it to this attempt. Only after
    // it does the phone report that it is registered.
    hostSends("localAck", 0, proof.toJson(), challenge.nonce);
    EXPECT_EQ(phone.events, (std::vector<std::string>{"auth", "registered", "ice", "peer"}));
}

// Every case must end in "close" with no "auth" before it, so a phone that has sent its proof
// still reports nothing until the right acknowledgement comes.
TEST_F(LocalSignalingPhoneRoleTest, RefusesWhatAHonestHostNeverSends) {
    struct Case {
        const char* name;
        std::function<void(LocalSignalingPhoneRoleTest&)> act;
    } cases[] = {
        {"a second challenge",
         [](auto& t) {
             t.hostSends("localChallenge", 0, t.challenge.toJson(), t.challenge.nonce);
             t.hostSends("localChallenge", 0, t.challenge.toJson(), t.challenge.nonce);
         }},
        {"a challenge whose nonce is not the session",
         [](auto& t) { t.hostSends("localChallenge", 0, t.challenge.toJson(), std::string(64, '0')); }},
        {"a challenge for another host",
         [](auto& t) {
             // The session still equals the nonce, which leaves the host identifier as the only
             // thing wrong.
             auto other = t.challenge;
             other.hostID = std::string(64, '9');
             t.hostSends("localChallenge", 0, other.toJson(), other.nonce);
         }},
        {"an acknowledgement of another proof",
         [](auto& t) {
             t.hostSends("localChallenge", 0, t.challenge.toJson(), t.challenge.nonce);
             auto proof = t.proofSent();
             // Only the phone's nonce is changed, so an acknowledgement that matches in everything
             // else is still refused.
             proof.clientNonce = std::string(64, '1');
             t.hostSends("localAck", 0, proof.toJson(), t.challenge.nonce);
         }},
        {"a proof sent to the phone",
         [](auto& t) {
             const auto r = LocalOwnerResponse::make(t.challenge, invitation(), t.main.clock().wallDate());
             t.hostSends("localProof", 0, r.toJson(), t.challenge.nonce);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        phone.events.clear();
        // SetUp takes entry 0, which would otherwise be the closed connection of the case before.
        // The same phone transport then connects again and gets a new challenge.
        network->hostEnds.clear();
        SetUp();
        c.act(*this);
        EXPECT_EQ(phone.events, std::vector<std::string>{"close"});
        EXPECT_EQ(phone.transport->lastCloseReason(), "Local signaling authentication failed");
    }
}

}  // namespace
}  // namespace morlane
