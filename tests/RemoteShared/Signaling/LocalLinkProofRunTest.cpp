/*
 * Drives LocalLinkProof from creation to its end against a fake network and a hand-run executor,
 * so timers and callbacks move when a test runs the executor. The usual way to a proof is a system
 * path from the monitor, a peer endpoint, and a route probe that reports its path and then becomes
 * ready. These open the gates, a signed challenge goes out, and a signed response with its nonce
 * proves the link. Tests feed the fakes, run the executor, then read the callback results, the
 * stage and the log. Two tests at the end work without the fixture and cover creation and the
 * choice of interface.
 */
#include <gtest/gtest.h>

#include "Foundation/Log.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalLinkProof.hpp"
#include "RemoteShared/Signaling/LocalLinkFakeNetworkSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using test::FakeLocalLinkNetwork;
using test::pathOver;

// These values are well formed in the sense of the setup test at the end, where create refuses an
// uppercase room, a 63-character session, a 31-character epoch and a 31-byte key.
const std::string kRoom(64, 'a');
const std::string kEpoch = "epoch-0123456789-0123456789-0123";
const std::string kSession(64, '5');
const Bytes kKey(32, 0x42);
// Index 2 has to match both the interface given to create and the one stamped on datagrams,
// because a different index under the same name counts as another interface.
const NetworkInterface kWired{"eth0", 2, InterfaceType::wiredEthernet};
// A path that contains an interface of type other ends the attempt with a reason naming vpn/utun.
const NetworkInterface kTunnel{"tun0", 9, InterfaceType::other};
const std::string kLocal = "192.168.1.10";
const LocalProbeEndpoint kPeer{"192.168.1.20", 40000};

// Holds one proof attempt with its fakes and collects what the callbacks report. The accessors go
// through network on each call, so a test can put in a new network and call SetUp again for a
// fresh attempt. SetUp does not reset proven or the counters; a test that loops has to do that
// itself.
class LocalLinkProofRunTest : public ::testing::Test {
public:
    void SetUp() override {
        Log::setSink(logs);
        // This has to equal the address given to create, since a path whose interface has a
        // different address ends the attempt, as the dhcp case shows.
        network->addresses["eth0"] = kLocal;
        // The monitor exists as soon as create returns, so a test can deliver a path before the
        // executor has run.
        proof = LocalLinkProof::create(kRoom, kEpoch, kSession, kKey, {"eth0", 2, kLocal},
                                       {&executor, &executor, network, &executor.clock()});
        proof->onProven = [this](const ProvenLocalLink& link) { proven.push_back(link); };
        proof->onInvalidated = [this] { ++invalidations; };
        proof->onLocalNetworkDenied = [this] { ++denials; };
    }
    void TearDown() override { Log::setSink(nullptr); }

    test::FakeMonitorState& monitor() { return *network->monitors.at(0); }
    test::FakeProbeState& probe() { return *network->probes.at(0); }
    test::FakeSocketState& socket() { return *network->socket; }

    // Leaves the first challenge in socket().sent. The executor runs after setPeer because probe()
    // throws while there is no probe, and the route path comes before ready because a ready route
    // without a path ends the attempt.
    void openGates() {
        monitor().deliver(pathOver({kWired}));
        proof->setPeer(kPeer);
        executor.runUntilIdle();
        probe().path(pathOver({kWired}));
        probe().state(RouteProbeState::ready);
        executor.runUntilIdle();
    }

    // Reads the nonce the proof chose from its first challenge, so openGates has to come first. If
    // nothing was sent, the expectation records the failure and at(0) then throws.
    std::string hostNonce() {
        EXPECT_FALSE(socket().sent.empty());
        return ProbePacket::decode(socket().sent.at(0).text).nonce;
    }

    // Makes text look as if it came from kPeer over one hop: TTL 1, interface index 2, matching
    // address and port. Tests of a single check spoil one of these fields afterwards.
    static ReceivedDatagram datagram(const std::string& text) {
        ReceivedDatagram d;
        d.length = static_cast<long>(text.size());
        d.bytes = toBytes(text);
        d.ttl = 1;
        d.interfaceIndex = 2;
        d.sourceAddress = kPeer.address;
        d.sourcePort = kPeer.port;
        return d;
    }

    // Room, epoch, session and key all match the proof, so the nonce alone decides whether this
    // response proves the link.
    ReceivedDatagram response(const std::string& nonce) {
        return datagram(ProbePacket::sign("response", kRoom, kEpoch, kSession, nonce, kKey).encode());
    }

    // Running to idle makes sure the datagram is handled before the caller checks a result or
    // sends the next one.
    void receive(const ReceivedDatagram& d) {
        socket().inject(d);
        executor.runUntilIdle();
    }

    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    ManualExecutor executor;
    std::shared_ptr<FakeLocalLinkNetwork> network = std::make_shared<FakeLocalLinkNetwork>();
    // Declared after executor and network, so the fixture lets go of it before they are destroyed;
    // create was given plain pointers to the executor and its clock.
    std::shared_ptr<LocalLinkProof> proof;
    std::vector<ProvenLocalLink> proven;
    int invalidations = 0;
    int denials = 0;
};

// Challenges leave at 0 and 250 ms. The response then stops the timer, so the count is still 2
// after another 2 s. The repeated response raises received to 2 without a second onProven.
TEST_F(LocalLinkProofRunTest, OneHopResponseProvesTheLinkAndTheTimerThenSendsNothing) {
    openGates();
    ASSERT_EQ(socket().sent.size(), 1u);  // the first challenge leaves at once
    EXPECT_EQ(socket().sent[0].address, kPeer.address);
    EXPECT_EQ(socket().sent[0].port, kPeer.port);
    const auto challenge = ProbePacket::decode(socket().sent[0].text);
    EXPECT_EQ(challenge.kind, "challenge");
    // An empty result is a pass: the proof's own challenge verifies under the same values and key.
    EXPECT_FALSE(challenge.verify(kRoom, kEpoch, kSession, kKey).has_value());
    executor.advance(250ms);
    EXPECT_EQ(socket().sent.size(), 2u);

    receive(response(challenge.nonce));
    ASSERT_EQ(proven.size(), 1u);
    EXPECT_EQ(proven[0], (ProvenLocalLink{kLocal, kPeer.address}));
    executor.advance(2s);
    EXPECT_EQ(socket().sent.size(), 2u);
    EXPECT_TRUE(proof->stage().proven);

    receive(response(challenge.nonce));  // a second valid response changes nothing
    EXPECT_EQ(proven.size(), 1u);
    EXPECT_NE(proof->stageSummary().find("challenges=2 sendErrors=0; received=2 early=0 rejected=[] lastTTL=1; "
                                         "responses=0 proven=yes"),
              std::string::npos);
}

// Each case spoils a valid response and expects one particular reason to be counted. The oversized
// datagram also lacks its TTL and still counts as size, so the size is checked first. The packets
// with an uppercase nonce or an unknown kind are correctly signed, so they fail on their form and
// not on the MAC.
TEST_F(LocalLinkProofRunTest, DatagramChecksNameTheFirstFailure) {
    openGates();
    const std::string nonce = hostNonce();
    const auto good = response(nonce);
    const std::string upperNonce(64, 'A');
    struct Case {
        const char* name;
        std::function<void(ReceivedDatagram&)> change;
        LocalProbeRejection expected;
    } cases[] = {
        {"oversized", [](auto& d) { d.length = 513; d.bytes.resize(513, ' '); d.ttl.reset(); }, LocalProbeRejection::size},
        {"ttl 64", [](auto& d) { d.ttl = 64; }, LocalProbeRejection::ttl},
        {"ttl missing", [](auto& d) { d.ttl.reset(); }, LocalProbeRejection::ttl},
        {"other interface", [](auto& d) { d.interfaceIndex = 3; }, LocalProbeRejection::interface},
        {"interface missing", [](auto& d) { d.interfaceIndex.reset(); }, LocalProbeRejection::interface},
        {"other source", [](auto& d) { d.sourceAddress = "192.168.1.21"; }, LocalProbeRejection::sourceAddress},
        {"other port", [](auto& d) { d.sourcePort = 40001; }, LocalProbeRejection::sourcePort},
        {"not json", [](auto& d) { d = datagram("{\"kind\":1}"); }, LocalProbeRejection::decode},
        {"other room",
         [&](auto& d) { d = datagram(ProbePacket::sign("response", std::string(64, 'b'), kEpoch, kSession, nonce, kKey).encode()); },
         LocalProbeRejection::binding},
        {"uppercase nonce",
         [&](auto& d) { d = datagram(ProbePacket::sign("response", kRoom, kEpoch, kSession, upperNonce, kKey).encode()); },
         LocalProbeRejection::nonce},
        {"unknown kind",
         [&](auto& d) { d = datagram(ProbePacket::sign("Response", kRoom, kEpoch, kSession, nonce, kKey).encode()); },
         LocalProbeRejection::kind},
        {"relabelled",
         [&](auto& d) {
             // The kind is changed after signing. "challenge" is a known kind, so the packet
             // passes that check and fails on the MAC, which shows that the MAC covers the kind.
             auto p = ProbePacket::sign("response", kRoom, kEpoch, kSession, nonce, kKey);
             p.kind = "challenge";
             d = datagram(p.encode());
         },
         LocalProbeRejection::hmac},
        {"mac not base64",
         [&](auto& d) {
             // A MAC that is not base64 counts as hmac and not as decode, because the packet
             // around it still parses.
             auto p = ProbePacket::sign("response", kRoom, kEpoch, kSession, nonce, kKey);
             p.mac = "not base64!";
             d = datagram(p.encode());
         },
         LocalProbeRejection::hmac},
        {"other key",
         [&](auto& d) { d = datagram(ProbePacket::sign("response", kRoom, kEpoch, kSession, nonce, Bytes(32, 1)).encode()); },
         LocalProbeRejection::hmac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One proof serves all cases, so counts add up and are compared with the value before: the
        // hmac cases go from 0 to 1, 1 to 2 and 2 to 3. This relies on a rejection leaving the
        // attempt running.
        const auto before = proof->stage().rejections;
        auto d = good;
        c.change(d);
        receive(d);
        auto after = proof->stage().rejections;
        EXPECT_EQ(after[c.expected], (before.count(c.expected) ? before.at(c.expected) : 0) + 1);
    }
    // The clock is not advanced in this test, so the one datagram sent is the challenge from
    // openGates.
    EXPECT_TRUE(proven.empty());
    EXPECT_EQ(socket().sent.size(), 1u);  // nothing is sent back to a rejected datagram
}

// A well-formed nonce that is not the proof's own is no rejection. The packet passes the datagram
// checks and is logged as accepted, but onProven does not run.
TEST_F(LocalLinkProofRunTest, ResponseWithAnotherNonceIsAcceptedButProvesNothing) {
    openGates();
    receive(response(std::string(64, 'c')));
    EXPECT_TRUE(proven.empty());
    EXPECT_TRUE(proof->stage().rejections.empty());
    EXPECT_TRUE(logs->contains("packet accepted: response"));
}

// The same challenge arrives twice. While the route is still preparing it is counted as early and
// dropped, not kept for later: once the gates are open, sent holds the proof's own challenge and
// one answer, where a kept packet would have made it three.
TEST_F(LocalLinkProofRunTest, PhoneChallengeBeforeGatesIsEarlyAndAfterwardsAnswered) {
    const std::string phoneNonce(64, 'd');
    const auto challenge = datagram(ProbePacket::sign("challenge", kRoom, kEpoch, kSession, phoneNonce, kKey).encode());
    monitor().deliver(pathOver({kWired}));
    proof->setPeer(kPeer);
    executor.runUntilIdle();
    probe().state(RouteProbeState::preparing);
    receive(challenge);
    EXPECT_EQ(proof->stage().packetsBeforeGates, 1);
    EXPECT_TRUE(socket().sent.empty());
    EXPECT_TRUE(logs->contains("packet before gates open: monitor=true route=false path=false peer=true"));

    probe().path(pathOver({kWired}));
    probe().state(RouteProbeState::ready);
    executor.runUntilIdle();
    receive(challenge);
    ASSERT_EQ(socket().sent.size(), 2u);
    // Entry 0 is the proof's own challenge. The answer in entry 1 carries the phone's nonce, not
    // the proof's.
    const auto answer = ProbePacket::decode(socket().sent[1].text);
    EXPECT_EQ(answer.kind, "response");
    EXPECT_EQ(answer.nonce, phoneNonce);
    EXPECT_EQ(proof->stage().responsesSent, 1);
}

// Each second brings 25 datagrams per reason. The first is logged at once and the next 24 are only
// counted, so the second line appears at datagram 26 and says "24 more". Three seconds give 3
// lines and 75 counts for each reason.
TEST_F(LocalLinkProofRunTest, RejectionLogsArePacedByTime) {
    // A flood writes one line per reason and second, each saying how many it stands for; every
    // datagram is still counted.
    openGates();
    auto ttl = response(hostNonce());
    ttl.ttl = 64;
    auto garbage = datagram("not a probe packet");
    auto lines = [&](const std::string& prefix) {
        int n = 0;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        for (const auto& r : logs->records()) n += r.message.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    for (int second = 0; second < 3; ++second) {
        for (int i = 0; i < 25; ++i) {
            receive(ttl);
            receive(garbage);
        }
        // Without a full second between bursts, the next one would not be due a line of its own.
        executor.advance(1s);
    }
    EXPECT_EQ(lines("packet rejected: ttl"), 3);
    EXPECT_EQ(lines("packet rejected: decode"), 3);
    EXPECT_TRUE(logs->contains("packet rejected: ttl count=26 ttl=64 if=2/2 src=<private>:40000 peer=<private>:nil "
                               "(24 more since the last line)"));
    EXPECT_EQ(proof->stage().rejections.at(LocalProbeRejection::ttl), 75);
    EXPECT_EQ(proof->stage().rejections.at(LocalProbeRejection::decode), 75);
}

TEST_F(LocalLinkProofRunTest, SendFailuresAreCountedWithTheirErrno) {
    // Set before the gates open, because openGates already sends the first challenge. A failed
    // send leaves the timer running, so the try at 250 ms fails as well and makes two errors.
    socket().sendError = 65;
    openGates();
    executor.advance(250ms);
    const auto stage = proof->stage();
    EXPECT_EQ(stage.challengesSent, 0);
    EXPECT_EQ(stage.sendErrors, 2);
    EXPECT_NE(proof->stageSummary().find("challenges=0 sendErrors=2(errno 65)"), std::string::npos);
}

// Each case ends a proven attempt with a single event. Path reasons contain "-changed" here
// because an acceptable path came before; the next test has the short forms.
TEST_F(LocalLinkProofRunTest, PathChangesInvalidateWithTheirReason) {
    struct Case {
        const char* name;
        // The lambdas reach the attempt through a reference to the fixture, not to the derived
        // test class, so the members they use have to be public.
        std::function<void(LocalLinkProofRunTest&)> act;
        std::string reason;
    } cases[] = {
        {"vpn after proof",
         [](auto& t) { t.monitor().deliver(pathOver({kWired, kTunnel})); },
         "monitor-path-changed-uses-other(vpn/utun)"},
        {"path lost", [](auto& t) { t.monitor().deliver(pathOver({}, false)); }, "monitor-path-changed-unsatisfied"},
        {"moved to another wired link",
         [](auto& t) { t.monitor().deliver(pathOver({{"eth1", 4, InterfaceType::wiredEthernet}})); },
         "monitor-path-changed-interface-mismatch"},
        {"same name new index",
         [](auto& t) { t.monitor().deliver(pathOver({{"eth0", 7, InterfaceType::wiredEthernet}})); },
         "monitor-path-changed-interface-mismatch"},
        {"dhcp address changed",
         [](auto& t) {
             // The path is the same as before and only the address behind eth0 differs. With the
             // address unchanged, the repeated path would be ignored as equivalent.
             t.network->addresses["eth0"] = "192.168.1.99";
             t.monitor().deliver(pathOver({kWired}));
         },
         "monitor-path-changed-ipv4-changed"},
        {"route path through a tunnel", [](auto& t) { t.probe().path(pathOver({kTunnel})); },
         "route-path-changed-uses-other(vpn/utun)"},
        {"route ready again", [](auto& t) { t.probe().state(RouteProbeState::ready); }, "route-ready-repeat-or-no-path"},
        {"route failed", [](auto& t) { t.probe().state(RouteProbeState::failed); }, "route-failed"},
        {"route cancelled", [](auto& t) { t.probe().state(RouteProbeState::cancelled); }, "route-cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // The new network has to be in place before SetUp, which writes the address into it and
        // passes it to create. The executor and the log carry on from the case before.
        network = std::make_shared<FakeLocalLinkNetwork>();
        invalidations = 0;
        SetUp();
        openGates();
        receive(response(hostNonce()));
        ASSERT_EQ(proven.size(), 1u);
        // SetUp leaves proven as it is, so without this the size check above would find 2 in the
        // next case.
        proven.clear();
        c.act(*this);
        executor.runUntilIdle();
        EXPECT_EQ(invalidations, 1);
        EXPECT_EQ(proof->stage().invalidatedBy, c.reason);
        const std::string summary = proof->stageSummary();
        // Compares the end of the summary. "; invalidated=" has 14 characters, so for
        // "route-failed" with 12 the last 26 are taken.
        EXPECT_EQ(summary.substr(summary.size() - c.reason.size() - 14), "; invalidated=" + c.reason);
        EXPECT_TRUE(socket().closed);
        // A second invalidation finds the attempt finished.
        monitor().deliver(pathOver({kTunnel}));
        executor.runUntilIdle();
        EXPECT_EQ(invalidations, 1);
    }
}

// The gates are still closed in these cases, so no challenge may leave. The route cases deliver no
// monitor path: setPeer alone starts the probe, and a bad route ends the attempt without waiting
// for the monitor.
TEST_F(LocalLinkProofRunTest, GatesBeforeOpeningUseTheShortReasons) {
    struct Case {
        const char* name;
        std::function<void(LocalLinkProofRunTest&)> act;
        std::string reason;
    } cases[] = {
        {"first system path with a vpn",
         [](auto& t) { t.monitor().deliver(pathOver({kWired, kTunnel})); }, "monitor-uses-other(vpn/utun)"},
        {"first system path on cellular",
         [](auto& t) { t.monitor().deliver(pathOver({kWired, {"wwan0", 5, InterfaceType::cellular}})); },
         "monitor-uses-cellular"},
        {"two physical interfaces",
         [](auto& t) { t.monitor().deliver(pathOver({kWired, {"wlan0", 3, InterfaceType::wifi}})); },
         "monitor-multiple-physical"},
        {"route path through a tunnel",
         [](auto& t) {
             t.proof->setPeer(kPeer);
             t.executor.runUntilIdle();
             t.probe().path(pathOver({kTunnel}));
         },
         "route-path-uses-other(vpn/utun)"},
        {"route ready on another interface",
         [](auto& t) {
             t.proof->setPeer(kPeer);
             t.executor.runUntilIdle();
             // No path callback has come, so the proof has to judge the probe's current path when
             // the route becomes ready, and eth1 is not the interface it was created for.
             t.probe().current = pathOver({{"eth1", 4, InterfaceType::wiredEthernet}});
             t.probe().state(RouteProbeState::ready);
         },
         "route-ready-interface-mismatch"},
        {"route ready without a path",
         [](auto& t) {
             t.proof->setPeer(kPeer);
             t.executor.runUntilIdle();
             // Neither a path callback nor a current path was supplied, so there is nothing to
             // judge and ready ends the attempt.
             t.probe().state(RouteProbeState::ready);
         },
         "route-ready-repeat-or-no-path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        network = std::make_shared<FakeLocalLinkNetwork>();
        invalidations = 0;
        SetUp();
        c.act(*this);
        executor.runUntilIdle();
        EXPECT_EQ(invalidations, 1);
        EXPECT_EQ(proof->stage().invalidatedBy, c.reason);
        EXPECT_TRUE(socket().sent.empty());
    }
}

// Having no network at the start is something to wait out, while losing the path after a proof
// ends the attempt. The first satisfied path makes the monitor ready, and its exact repeat is only
// logged.
TEST_F(LocalLinkProofRunTest, UnsatisfiedFirstPathsAreWaitedOut) {
    monitor().deliver(pathOver({}, false));
    executor.runUntilIdle();
    EXPECT_FALSE(proof->stage().monitorReady);
    EXPECT_EQ(invalidations, 0);
    monitor().deliver(pathOver({kWired}));
    monitor().deliver(pathOver({kWired}));
    executor.runUntilIdle();
    EXPECT_TRUE(proof->stage().monitorReady);
    EXPECT_TRUE(logs->contains("equivalent monitor path update ignored"));
}

// Refused endpoints do not use up the single place for a peer: kPeer is still taken after four
// refusals. From then on another endpoint counts as a duplicate even though its address and port
// differ, and no second probe is started.
TEST_F(LocalLinkProofRunTest, UnacceptablePeerEndpointsAreIgnored) {
    proof->setPeer({kPeer.address, 0});
    proof->setPeer({kLocal, 40000});
    proof->setPeer({"fe80::1", 40000});
    proof->setPeer({"phone.local", 40000});
    proof->setPeer(kPeer);
    proof->setPeer({"192.168.1.30", 40001});
    executor.runUntilIdle();
    EXPECT_TRUE(logs->contains("peer endpoint ignored: duplicate=false port=0 self=false ipv4=true"));
    EXPECT_TRUE(logs->contains("peer endpoint ignored: duplicate=false port=40000 self=true ipv4=true"));
    EXPECT_TRUE(logs->contains("peer endpoint ignored: duplicate=false port=40000 self=false ipv4=false"));
    EXPECT_TRUE(logs->contains("peer endpoint ignored: duplicate=true port=40001 self=false ipv4=true"));
    ASSERT_EQ(network->probes.size(), 1u);
    EXPECT_EQ(probe().address, kPeer.address);
    EXPECT_EQ(probe().port, kPeer.port);
    EXPECT_FALSE(logs->contains("192.168.1.20"));  // LAN addresses stay private
}

// A denial keeps the attempt alive. Two waiting reports call onLocalNetworkDenied once, and a
// route that becomes ready later clears the flag and lets the first challenge out.
TEST_F(LocalLinkProofRunTest, DeniedLocalNetworkIsReportedOnceAndClearedByAReadyRoute) {
    monitor().deliver(pathOver({kWired}));
    proof->setPeer(kPeer);
    executor.runUntilIdle();
    NetworkPath denied;
    denied.unsatisfiedReason = UnsatisfiedReason::localNetworkDenied;
    probe().path(denied);
    probe().state(RouteProbeState::waiting);
    probe().state(RouteProbeState::waiting);
    executor.runUntilIdle();
    EXPECT_EQ(denials, 1);
    EXPECT_TRUE(proof->isLocalNetworkDenied());
    const auto summary = proof->stageSummary();
    // The suffix "; localNetwork=denied" is 21 characters long.
    EXPECT_EQ(summary.substr(summary.size() - 21), "; localNetwork=denied");
    EXPECT_EQ(invalidations, 0);

    probe().path(pathOver({kWired}));
    probe().state(RouteProbeState::ready);
    executor.runUntilIdle();
    EXPECT_FALSE(proof->isLocalNetworkDenied());
    EXPECT_EQ(socket().sent.size(), 1u);
}

// After close, neither late input nor the timer may have an effect, and close itself does not
// count as an invalidation.
TEST_F(LocalLinkProofRunTest, CloseSilencesEverything) {
    openGates();
    const std::string nonce = hostNonce();
    proof->close();
    executor.runUntilIdle();
    EXPECT_TRUE(socket().closed);
    EXPECT_TRUE(monitor().cancelled);
    EXPECT_TRUE(probe().cancelled);
    socket().closed = false;  // a datagram still in flight
    receive(response(nonce));
    // With the fakes' flags reset, the silence checked below has to come from the proof and not
    // from a fake marked as finished.
    monitor().cancelled = false;
    monitor().deliver(pathOver({kTunnel}));
    proof->setPeer({"192.168.1.30", 4000});
    // One second covers four periods of 250 ms, so a timer still running would add to sent.
    executor.advance(1s);
    EXPECT_TRUE(proven.empty());
    EXPECT_EQ(invalidations, 0);
    EXPECT_EQ(socket().sent.size(), 1u);
    EXPECT_EQ(network->probes.size(), 1u);
}

// A ready monitor alone does not open the gates, so the response is counted as early and no
// challenge leaves within 2 s. The TTL of an early datagram is still recorded.
TEST_F(LocalLinkProofRunTest, WithoutAPeerNothingIsSentAndDatagramsAreEarly) {
    monitor().deliver(pathOver({kWired}));
    executor.runUntilIdle();
    receive(response(std::string(64, 'e')));
    executor.advance(2s);
    EXPECT_TRUE(socket().sent.empty());
    EXPECT_EQ(proof->stage().packetsBeforeGates, 1);
    EXPECT_EQ(proof->stage().lastTTL, 1);
}

// create reports malformed input and a socket that does not open in the same way, as a RemoteError
// of kind invalidMessage. Any other exception type would escape the catch and fail the test.
TEST(LocalLinkProofSetupTest, BadInputsAndSocketFailuresAreInvalidMessages) {
    ManualExecutor executor;
    struct Case {
        const char* name;
        std::string room, epoch, session;
        Bytes key;
        int openError;
    } cases[] = {
        {"31-byte key", kRoom, kEpoch, kSession, Bytes(31, 1), 0},
        {"uppercase room", std::string(64, 'A'), kEpoch, kSession, kKey, 0},
        {"short session", kRoom, kEpoch, std::string(63, '1'), kKey, 0},
        {"31-character epoch", kRoom, kEpoch.substr(1), kSession, kKey, 0},
        {"bind fails", kRoom, kEpoch, kSession, kKey, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto network = std::make_shared<FakeLocalLinkNetwork>();
        network->openError = c.openError;
        try {
            LocalLinkProof::create(c.room, c.epoch, c.session, c.key, {"eth0", 2, kLocal}, {&executor, &executor, network});
            ADD_FAILURE() << "created";
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.kind(), RemoteError::Kind::invalidMessage);
        }
    }
}

// Unsatisfied paths are passed over and the first satisfied one is judged. The result is empty if
// that path has two physical interfaces or a tunnel, if its interface has no IPv4 address, or if
// no satisfied path comes within the 200 ms limit.
TEST(LocalLinkProofSetupTest, FirstPhysicalInterfaceComesFromTheFirstSatisfiedPath) {
    auto logs = std::make_shared<CapturingLogSink>();
    Log::setSink(logs);
    struct Case {
        const char* name;
        std::vector<NetworkPath> paths;
        std::map<std::string, std::string> addresses;
        std::optional<LocalLinkProof::Physical> expected;
        const char* log;
    } cases[] = {
        {"one wired link", {pathOver({kWired})}, {{"eth0", kLocal}}, LocalLinkProof::Physical{"eth0", 2, kLocal},
         "initial path verdict=safe interfaces=eth0#2:wired"},
        {"unsatisfied then safe", {pathOver({}, false), pathOver({kWired})}, {{"eth0", kLocal}},
         LocalLinkProof::Physical{"eth0", 2, kLocal}, "initial path verdict=safe"},
        {"wired and wifi", {pathOver({kWired, {"wlan0", 3, InterfaceType::wifi}})}, {{"eth0", kLocal}}, std::nullopt,
         "initial path verdict=multiple-physical"},
        {"vpn", {pathOver({kWired, kTunnel})}, {{"eth0", kLocal}}, std::nullopt, "verdict=uses-other(vpn/utun)"},
        {"no IPv4", {pathOver({kWired})}, {}, std::nullopt, "no IPv4 address on eth0"},
        {"never satisfied", {pathOver({}, false)}, {}, std::nullopt, "initial path timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases look for "verdict=safe", so a line left over from one could satisfy the other.
        logs->clear();
        FakeLocalLinkNetwork network;
        network.initialPaths = c.paths;
        network.addresses = c.addresses;
        EXPECT_EQ(LocalLinkProof::firstPhysicalIPv4(network, 200ms), c.expected);
        EXPECT_TRUE(logs->contains(c.log));
    }
    // There is no fixture here whose TearDown would reset the sink.
    Log::setSink(nullptr);
}

}  // namespace
}  // namespace morlane
