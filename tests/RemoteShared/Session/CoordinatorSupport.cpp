/*
 * Runs a RemoteCoordinator in virtual time against an in-memory store, transports and media
 * engine. The Harness constructor wires the fakes together; a test then goes through storePaired,
 * registerHost, openSession and connectMedia in that order, as each step relies on state left by
 * the one before. These steps play the service's and the phone's messages into the current
 * transport and read the host's replies from its sent list. takeTypes and hostMessages share one
 * read position per transport, so a message consumed by one is not seen by the other.
 */
#include "CoordinatorSupport.hpp"

#include <gtest/gtest.h>

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane::testing {

std::string hex64(char c) { return std::string(64, c); }

void MemoryPairStore::saveData(ByteView bytes) {
    // Throws before anything changes, so a failed save keeps the earlier record and the count.
    if (saveStatus) throw RemoteError::keychain(*saveStatus);
    data = Bytes(bytes.begin(), bytes.end());
    ++saves;
}

std::optional<Bytes> MemoryPairStore::readData() { return data; }

void MemoryPairStore::deleteRecord() {
    if (deleteStatus) throw RemoteError::keychain(*deleteStatus);
    // With deleteLeavesRecord set the call returns normally but the data stays, so a caller finds
    // out only by reading again.
    if (!deleteLeavesRecord) data.reset();
}

void FakeTransport::connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                            const std::vector<std::string>& features) {
    // A refused connect is not recorded; connects lists the successful calls.
    if (failConnect) throw RemoteError::invalidPairing();
    connects.push_back({invitation, hostToken, features});
}

std::vector<std::string> FakeTransport::takeTypes() {
    std::vector<std::string> types;
    for (; read < sent.size(); ++read) types.push_back(sent[read].type);
    return types;
}

void FakeMedia::offer() {
    // Counted and journalled before the failure is reported, because onState calls back into the
    // coordinator while offer() is still running.
    ++offers;
    if (journal) journal->push_back("offer");
    // A failure the peer reports while it makes the offer, before offer() returns.
    if (failDuringOffer && onState) onState("failed");
}

bool FakeMedia::sendControl(const Bytes& bytes) {
    // A refused packet is left out of controlSent, so packets() shows what was accepted.
    if (refuseSends) return false;
    controlSent.push_back(bytes);
    return true;
}

std::vector<ControlPacket> FakeMedia::packets() const {
    std::vector<ControlPacket> out;
    for (const auto& bytes : controlSent) out.push_back(ControlPacket::decode(toString(bytes)));
    return out;
}

std::shared_ptr<SessionMedia> FakeMediaEngine::create(const SessionMediaConfiguration& configuration) {
    // Sessions from the real engine are not added to made or the journal, so Harness::media() does
    // not reach them.
    if (real) return real->create(configuration);
    auto media = std::make_shared<FakeMedia>();
    media->configuration = configuration;
    // Copied at creation, so a test must set the engine's flag before the session is made.
    media->failDuringOffer = failDuringOffer;
    // A plain pointer into the engine, which therefore has to outlive the media that write to it.
    media->journal = &journal;
    made.push_back(media);
    journal.push_back("create");
    return media;
}

SessionMediaEngine::RelayDecision FakeMediaEngine::decide(const std::vector<ICEServerConfiguration>& servers,
                                                          const std::optional<std::string>& policy, bool localForce) const {
    RelayDecision decision;
    const bool relay = hasRelay(servers);
    // The service's policy is looked at before the local setting. If no relay exists, the last
    // field is true for the policy and false for the local setting, so with both set it is true.
    if (policy == "relay") {
        if (!relay) return {RelayDecision::Kind::relayRequiredUnavailable, false, true};
        decision.forceRelay = true;
    } else if (localForce) {
        if (!relay) return {RelayDecision::Kind::relayRequiredUnavailable, false, false};
        decision.forceRelay = true;
    }
    return decision;
}

bool FakeMediaEngine::hasRelay(const std::vector<ICEServerConfiguration>& servers) const {
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) return true;
        }
    }
    return false;
}

Harness::Harness(RemoteCoordinator::Configuration configuration) {
    // Set before the coordinator is built, so that its first log lines are captured too.
    Log::setSink(logs);
    // The scheduler reads the same clock that main advances, so moving the executor also moves the
    // renewal deadlines.
    scheduler = std::make_shared<SystemRenewalScheduler>(main, main.clock());
    // Filled by position, so the order must follow the fields of Environment. The proof builder
    // captures this, which ties the harness to its address.
    RemoteCoordinator::Environment environment{
        main, proofQueue, main.clock(), defaults, store, nullptr, cloud, lan, scheduler, engine,
        [this](const std::string&, const std::string&, const std::string&, const Bytes&) -> std::shared_ptr<SessionLocalProof> {
            if (!builderFindsLink) return nullptr;
            auto proof = std::make_shared<FakeProof>();
            proofs.push_back(proof);
            return proof;
        }};
    coordinator = std::make_unique<RemoteCoordinator>(environment, configuration);
    coordinator->onAuthenticated = [this] { ++authenticated; };
    coordinator->onEnded = [this] { ++ended; };
}

// Runs before the members are destroyed, so what the coordinator logs while it is torn down is not
// captured.
Harness::~Harness() { Log::setSink(nullptr); }

std::vector<std::string> Harness::statusTrail() const {
    std::vector<std::string> out;
    const std::string marker = "host status: ";
    for (const auto& record : logs->records()) {
        const auto at = record.message.find(marker);
        // The marker must open the message: "host status: Ready" yields "Ready", while a line that
        // mentions it further on is skipped.
        if (record.category == "session" && at == 0) out.push_back(record.message.substr(marker.size()));
    }
    return out;
}

PairInvitation Harness::storePaired(bool withLocalIdentity) {
    HostPair pair = HostPair::create("ws://127.0.0.1:9/signal", "Desk", std::nullopt, wallNow());
    pair.paired = true;
    pair.invitation.version = 1;
    // Keeps the invitation from expiring when a test moves the clock far ahead.
    pair.invitation.expires = PairInvitation::distantFuture;
    pair.phoneName = "Ana's phone";
    if (withLocalIdentity) {
        pair.invitation.durableHostID = hex64('d');
        pair.invitation.ownerPairID = hex64('0');
        pair.invitation.localServiceName = "Desk";
    }
    // Saved first, because restore() takes the pairing from the store.
    store->save(pair);
    c().restore();
    return pair.invitation;
}

void Harness::registerHost(std::optional<RenewalOffer> offer) {
    c().start(true);
    RelayMessage registered;
    registered.type = "registered";
    registered.features = std::vector<std::string>{"renew.1", "route.1", "guest-v1"};
    registered.renew = offer;
    // The transport is chosen here through localOnly(), so a test must switch that mode before
    // registering.
    transport().deliver(registered);
    run();
}

RelayMessage Harness::routeMessage(const std::string& access, std::int64_t revision, double lifetime,
                                   const std::string& epoch) {
    RelayMessage route;
    route.type = "route";
    route.version = 1;
    route.room = c().invitation()->room;
    route.epoch = epoch;
    route.revision = revision;
    route.access = access;
    // Unix time in milliseconds, counted from the harness clock: a lifetime of 60 expires 60 000
    // ms from now.
    route.expiresAt = static_cast<std::int64_t>((unixNow() + lifetime) * 1000);
    return route;
}

PhoneSide Harness::openSession(const std::vector<std::string>& features, const std::string& mode) {
    PhoneSide phone(*c().invitation());
    phone.request = hex64('1');
    MacShareBlocker::Handshake handshake;
    handshake.features = features;
    handshake.mode = mode;
    transport().deliver(phone.message("request", toBytes(writeJson(handshake.toJson(), JsonForm::plain)), 0));
    const auto challenge = hostMessages(phone);
    EXPECT_EQ(challenge.size(), 1u);
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
    // this guards the index below.
    if (challenge.empty()) return phone;
    EXPECT_EQ(challenge[0].kind, "challenge");
    // The session id comes from the host's challenge and must be set before the phone builds its
    // proof.
    phone.session = challenge[0].session;
    transport().deliver(phone.message("proof", std::nullopt, 0));
    const auto accepted = hostMessages(phone);
    EXPECT_EQ(accepted.size(), 1u);
    if (!accepted.empty()) {
        EXPECT_EQ(accepted[0].kind, "accepted");
    }
    return phone;
}

void Harness::connectMedia(PhoneSide& phone) {
    transport().deliver(phone.message("acceptedAck", toBytes(R"({"name":"Ana's phone","mode":"picture"})")));
    run();
    // The acknowledgement is what makes the coordinator create the media session; without one,
    // media() would read the end of an empty list.
    ASSERT_FALSE(engine->made.empty());
    media().onState("connected");
    run();
}

std::vector<ProtectedMessage> Harness::hostMessages(const PhoneSide& phone) {
    std::vector<ProtectedMessage> out;
    FakeTransport& t = transport();
    for (; t.read < t.sent.size(); ++t.read) {
        // Messages of other types are passed over but still count as read, so takeTypes() will not
        // return them later.
        if (t.sent[t.read].type == "signal") out.push_back(phone.open(t.sent[t.read]));
    }
    return out;
}

}  // namespace morlane::testing
