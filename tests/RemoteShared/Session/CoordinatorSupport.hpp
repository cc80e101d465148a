#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairEnrollment.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Pairing/PhoneSignalSide.hpp"
#include "RemoteShared/Pairing/ProtectedMessage.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Session/SessionMedia.hpp"
#include "RemoteShared/Signaling/SignalingTransport.hpp"

namespace morlane::testing {

// A keychain account in memory; each operation can be told to fail.
class MemoryPairStore final : public PairPersistence {
public:
    void saveData(ByteView data) override;
    std::optional<Bytes> readData() override;
    void deleteRecord() override;

    std::optional<Bytes> data;
    int saves = 0;
    std::optional<std::int32_t> saveStatus;    // a keychain error status to throw
    std::optional<std::int32_t> deleteStatus;
    bool deleteLeavesRecord = false;
};

// A signalling transport that records what the coordinator does with it and lets a test play
// the service's side.
class FakeTransport final : public OwnerLocalSignalingTransport {
public:
    struct Connect {
        PairInvitation invitation;
        std::optional<std::string> hostToken;
        std::vector<std::string> features;
    };

    void connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                 const std::vector<std::string>& features) override;
    void send(const RelayMessage& message) override { sent.push_back(message); }
    void close() override { ++closes; }
    void checkLiveness() override {}
    const std::optional<std::string>& lastCloseReason() const override { return closeReason; }

    void deliver(const RelayMessage& message) {
        if (onMessage) onMessage(message);
    }
    void drop(const std::string& reason) {
        closeReason = reason;
        if (onClose) onClose();
    }
    // The types of the messages sent since the last call.
    std::vector<std::string> takeTypes();

    std::vector<Connect> connects;
    std::vector<RelayMessage> sent;
    std::size_t read = 0;
    int closes = 0;
    std::optional<std::string> closeReason;
    bool failConnect = false;
};

// The media session the coordinator drives, as a recorder.
class FakeMedia final : public SessionMedia {
public:
    void offer() override;
    void receive(const MediaSignal& signal) override {
        received.push_back(signal);
        if (journal) journal->push_back("receive:" + signal.kind);
    }
    void restartICE() override { ++iceRestarts; }
    bool updateICEServers(const std::vector<ICEServerConfiguration>& servers) override {
        updatedServers.push_back(servers);
        return acceptServers;
    }
    void openPointerChannel() override { pointerOpened = true; }
    void close() override { ++closes; }
    bool sendControl(const Bytes& bytes) override;
    bool controlBacklogged() const override { return backlogged; }
    std::optional<std::uint64_t> controlBufferedAmount() const override { return controlBuffered; }
    bool dtlsRejected() const override { return dtls; }
    bool forceRelay() const override { return configuration.forceRelay; }
    std::string lastRoute() const override { return route; }
    bool localPathAuthorized() const override { return pathAuthorized; }
    ControlArrival controlArrival() const override { return arrival; }
    std::optional<double> pointerArrivalMs() const override { return pointerArrival; }
    std::string controlChannelSummary() const override { return "control open"; }
    bool runIfInputRoutable(const std::function<void()>& work) override {
        if (!inputRoutable) return false;
        work();
        return true;
    }
    void addCoalescedMoves(std::int64_t count) override { coalesced += count; }
    void phoneInputArrived(const InputSendTiming& timing, double arrivedHostMs) override {
        arrivals.push_back({timing, arrivedHostMs});
    }

    // The packets sent on the control channel, decoded.
    std::vector<ControlPacket> packets() const;

    SessionMediaConfiguration configuration;
    std::vector<MediaSignal> received;
    std::vector<Bytes> controlSent;
    std::vector<std::vector<ICEServerConfiguration>> updatedServers;
    std::vector<std::pair<InputSendTiming, double>> arrivals;
    int offers = 0;
    int iceRestarts = 0;
    int closes = 0;
    std::int64_t coalesced = 0;
    bool acceptServers = true;
    bool pointerOpened = false;
    bool backlogged = false;
    std::optional<std::uint64_t> controlBuffered = 0;
    bool dtls = false;
    bool refuseSends = false;
    bool pathAuthorized = true;
    bool inputRoutable = true;  // the route check at posting time passes
    bool failDuringOffer = false;
    std::string route = "Direct";
    ControlArrival arrival;
    std::optional<double> pointerArrival;
    // The order of events the coordinator saw: "offer", "receive:<kind>".
    std::vector<std::string>* journal = nullptr;
};

class FakeMediaEngine final : public SessionMediaEngine {
public:
    void prepare() override { ++prepared; }
    std::shared_ptr<SessionMedia> create(const SessionMediaConfiguration& configuration) override;
    RelayDecision decide(const std::vector<ICEServerConfiguration>& servers, const std::optional<std::string>& policy,
                         bool localForce) const override;
    bool hasRelay(const std::vector<ICEServerConfiguration>& servers) const override;

    std::vector<std::shared_ptr<FakeMedia>> made;
    // When set, sessions are made by this engine instead (the relay decision stays the fake's).
    std::shared_ptr<SessionMediaEngine> real;
    bool failDuringOffer = false;
    std::vector<std::string> journal;
    int prepared = 0;
};

class FakeProof final : public SessionLocalProof {
public:
    void setPeer(const LocalProbeEndpoint& endpoint) override { peers.push_back(endpoint); }
    void close() override { ++closes; }
    std::string stageSummary() const override { return summary; }
    bool isLocalNetworkDenied() const override { return denied; }
    LocalProbeEndpoint endpoint() const override { return {"192.0.2.10", 40000}; }

    std::vector<LocalProbeEndpoint> peers;
    int closes = 0;
    std::string summary = "challenging";
    bool denied = false;
};

// The phone's side of the sealed exchange and its enrollment, as the phone simulator plays them.
using PhoneSide = PhoneSignalSide;
using EnrollingPhone = PhoneEnrollmentRun;

// A coordinator on a manual executor with fake transports, media engine and store.
struct Harness {
    ManualExecutor main;
    ManualExecutor proofQueue{main.sharedClock()};
    MemoryDefaults defaults;
    std::shared_ptr<MemoryPairStore> store = std::make_shared<MemoryPairStore>();
    std::shared_ptr<FakeTransport> cloud = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeTransport> lan = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeMediaEngine> engine = std::make_shared<FakeMediaEngine>();
    std::shared_ptr<SystemRenewalScheduler> scheduler;
    std::vector<std::shared_ptr<FakeProof>> proofs;
    bool builderFindsLink = true;
    std::unique_ptr<RemoteCoordinator> coordinator;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    int authenticated = 0;
    int ended = 0;

    explicit Harness(RemoteCoordinator::Configuration configuration = {});
    ~Harness();
    // Every status change, in order (from the coordinator's status log lines).
    std::vector<std::string> statusTrail() const;
    RemoteCoordinator& c() { return *coordinator; }
    FakeTransport& transport() { return c().localOnly() ? *lan : *cloud; }
    FakeMedia& media() { return *engine->made.back(); }

    double wallNow() { return main.clock().wallDate(); }
    double unixNow() { return wallNow() + kUnixToReferenceDateSeconds; }

    // A completed pairing in the store, restored into the coordinator.
    PairInvitation storePaired(bool withLocalIdentity = false);
    // start(true) and "registered" (with an optional renewal offer).
    void registerHost(std::optional<RenewalOffer> offer = std::nullopt);
    RelayMessage routeMessage(const std::string& access, std::int64_t revision = 1, double lifetime = 3600,
                              const std::string& epoch = std::string(32, 'e'));
    // request → challenge → proof → accepted; returns the phone side with its session.
    PhoneSide openSession(const std::vector<std::string>& features = {}, const std::string& mode = "picture");
    // acceptedAck on a remote route, then media "connected".
    void connectMedia(PhoneSide& phone);
    // The protected messages the host sent since the last call, opened by the phone.
    std::vector<ProtectedMessage> hostMessages(const PhoneSide& phone);
    void run() { main.runUntilIdle(); }
};

std::string hex64(char c);

}  // namespace morlane::testing
