/*
 * Proves that a peer sits one hop away on the same physical link by exchanging signed datagrams
 * with it. make() picks the interface and opens the socket; a path monitor, the peer's endpoint
 * and a route probe then open four gates, after which challenges go out until a response brings
 * back this proof's nonce. Gates and lifecycle state are handled on queue_, the counters in stage_
 * are read under stageMutex_, and the owner's callbacks are posted to main_. A path that stops
 * being acceptable closes the proof for good.
 */
#include "RemoteShared/Signaling/LocalLink/LocalLinkProof.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {

namespace {

constexpr auto kChallengeInterval = std::chrono::milliseconds(250);

// The pointer is never deleted, so no static destructor stops the queue while a late proof still
// posts to it.
Executor& proofQueue() {
    // One queue for every proof; it lives as long as the process.
    static auto* queue = new SerialQueue("morlane.local-link-proof");
    return *queue;
}

// inet_pton takes only full dotted decimal for AF_INET: host names, IPv6 text and short forms such
// as "10.1" give false.
bool isIPv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

template <class T>
std::string orNil(const std::optional<T>& value) {
    if (!value) return "nil";
    // The branch must be chosen at compile time, because std::to_string has no overload for a
    // string.
    if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        return std::to_string(*value);
    }
}

// " (N more since the last line)" when a paced line stands for others held back.
std::string heldBackText(std::uint64_t heldBack) {
    return heldBack == 0 ? std::string() : " (" + std::to_string(heldBack) + " more since the last line)";
}

}  // namespace

const Log& LocalLinkProof::log() {
    static const Log instance("localproof");
    return instance;
}

// main must be set, as it is dereferenced unchecked; queue, network and clock fall back to shared
// defaults when null. The executors are held by reference and must outlive the proof.
LocalLinkProof::LocalLinkProof(PassKey, Environment environment)
    : main_(*environment.main),
      queue_(environment.queue != nullptr ? *environment.queue : proofQueue()),
      network_(environment.network ? environment.network : LocalLinkNetwork::system()),
      pace_(environment.clock != nullptr ? *environment.clock : Clock::system()) {}

// Cleans up directly instead of posting finish(), since no weak pointer can be locked any more at
// this point. The null checks cover a proof already finished and one whose create() threw before
// the socket or monitor existed.
LocalLinkProof::~LocalLinkProof() {
    challengeTimer_.cancel();
    if (routeProbe_) routeProbe_->cancel();
    if (monitor_) monitor_->cancel();
    if (socket_) socket_->close();
}

// Blocks the calling thread while the first path is awaited. Returns null, after logging, when
// there is no usable link or the setup throws, so callers have no exception of the setup to
// handle.
std::shared_ptr<LocalLinkProof> LocalLinkProof::make(const std::string& room, const std::string& epoch,
                                                     const std::string& session, ByteView pairingKey,
                                                     Environment environment) {
    // Filled in before first use so that the path lookup and the proof itself work on the same
    // network object.
    if (!environment.network) environment.network = LocalLinkNetwork::system();
    const auto physical = firstPhysicalIPv4(*environment.network);
    if (!physical) return nullptr;
    try {
        auto proof = create(room, epoch, session, pairingKey, *physical, environment);
        log().info("created on {}#{} local={}:{}", {pub(physical->name), pub(std::to_string(physical->index)),
                                                      priv(physical->address), pub(std::to_string(proof->endpoint().port))});
        return proof;
    } catch (const std::exception& error) {
        // Read before any other call can overwrite it, and used only as a fallback: when create()
        // nested the socket's system_error in its RemoteError, that error's own code is logged.
        int number = errno;
        try {
            std::rethrow_if_nested(error);
        } catch (const std::system_error& cause) {
            number = cause.code().value();
        } catch (...) {
        }
        log().error("socket setup failed on {} errno={}", {pub(physical->name), pub(std::to_string(number))});
        return nullptr;
    }
}

// Throws unless the key has 32 bytes, room and session are 64 lowercase hex digits and epoch has
// 32 characters. The proof is already owned by a shared_ptr when start() runs, which
// weak_from_this() there depends on.
std::shared_ptr<LocalLinkProof> LocalLinkProof::create(const std::string& room, const std::string& epoch,
                                                       const std::string& session, ByteView pairingKey,
                                                       const Physical& physical, Environment environment) {
    auto proof = std::make_shared<LocalLinkProof>(PassKey{}, environment);
    if (pairingKey.size() != 32 || !hexText::isLowercase(room, 64) || !hexText::isLowercase(session, 64) || epoch.size() != 32) {
        throw RemoteError::invalidMessage();
    }
    proof->room_ = room;
    proof->epoch_ = epoch;
    proof->session_ = session;
    proof->key_.assign(pairingKey.begin(), pairingKey.end());
    // Fresh for each proof: receive() completes only on a response carrying this nonce, so an
    // answer meant for an earlier proof does not count.
    proof->nonce_ = hexEncode(SecureRandom::bytes());
    proof->interfaceName_ = physical.name;
    proof->interfaceIndex_ = physical.index;
    proof->localAddress_ = physical.address;
    try {
        proof->socket_ = proof->network_->openSocket(physical.name, physical.index, physical.address);
    } catch (const std::system_error&) {
        // Nesting keeps the system error inside the RemoteError, where make() looks for the number
        // to log.
        std::throw_with_nested(RemoteError::invalidMessage());
    }
    proof->endpoint_ = LocalProbeEndpoint{physical.address, proof->socket_->port()};
    // Must come last: reading can deliver a datagram at once, and screen() then needs the key, the
    // identifiers and the interface index in place.
    proof->start();
    return proof;
}

void LocalLinkProof::start() {
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    // The screen holds the proof only weakly: the reading thread may outlive the last owner.
    socket_->startReading(
        queue_,
        [weak](const ReceivedDatagram& datagram) {
            // Once the proof is gone the screen answers false, so the datagram is dropped instead
            // of being passed on.
            auto proof = weak.lock();
            return proof && proof->screen(datagram);
        },
        [weak](ReceivedDatagram datagram) {
            if (auto proof = weak.lock()) proof->receive(datagram);
        });
    monitor_ = network_->makePathMonitor();
    monitor_->start(queue_, [weak](const NetworkPath& path) {
        if (auto proof = weak.lock()) proof->systemPathUpdate(path);
    });
}

// Waits for the first satisfied path and decides on that one alone: if its verdict is not safe or
// its interface has no IPv4 address, the result is empty even if a better path would follow.
// Unsatisfied paths are skipped and the wait goes on.
std::optional<LocalLinkProof::Physical> LocalLinkProof::firstPhysicalIPv4(LocalLinkNetwork& network,
                                                                          std::chrono::nanoseconds wait) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable signal;
        bool signalled = false;
        std::optional<Physical> result;
    };
    // Shared with the callback, so the state lives as long as the callback does and not just as
    // long as this call.
    auto shared = std::make_shared<Shared>();
    SerialQueue queue("morlane.local-link-path");
    auto monitor = network.makePathMonitor();
    monitor->start(queue, [shared, &network](const NetworkPath& path) {
        if (!path.satisfied()) return;
        const auto interfaces = localInterfaces(path);
        const LocalPathVerdict verdict = LocalPathClassifier::initialVerdict(path);
        log().info("initial path verdict={} interfaces={}",
                   {pub(std::string(text(verdict))), pub(LocalPathClassifier::describe(interfaces))});
        std::optional<Physical> found;
        if (verdict == LocalPathVerdict::safe) {
            const auto member = LocalPathClassifier::physical(interfaces).front();
            if (auto address = network.ipv4Address(member.name)) {
                found = Physical{member.name, static_cast<std::uint32_t>(member.index), *address};
            } else {
                log().error("no IPv4 address on {}", {pub(member.name)});
            }
        }
        std::lock_guard lock(shared->mutex);
        // Later paths must not replace the first answer, which the waiting thread may already have
        // taken.
        if (shared->signalled) return;
        shared->signalled = true;
        shared->result = found;
        shared->signal.notify_all();
    });
    std::optional<Physical> result;
    {
        std::unique_lock lock(shared->mutex);
        // The predicate covers a signal sent before the wait began as well as spurious wake-ups.
        // On a time-out the result is still empty.
        if (!shared->signal.wait_for(lock, wait, [&] { return shared->signalled; })) {
            log().error("initial path timed out");
        }
        result = shared->result;
    }
    // Runs after the lock above is released: a callback waiting for that mutex would hold up the
    // queue, and sync() would then wait forever. Going through the queue also keeps the cancel
    // from falling in the middle of a callback.
    queue.sync([&] { monitor->cancel(); });
    return result;
}

// Only posts, so the endpoint is judged later on queue_ and a refusal shows up in the log, not to
// the caller. The weak pointer keeps a queued call from prolonging the proof's life.
void LocalLinkProof::setPeer(const LocalProbeEndpoint& endpoint) {
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    queue_.post([weak, endpoint] {
        if (auto proof = weak.lock()) proof->takePeer(endpoint);
    });
}

// Returns before finish() has run. No onInvalidated follows from it, but a callback posted to
// main_ earlier still arrives while the proof lives.
void LocalLinkProof::close() {
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    queue_.post([weak] {
        if (auto proof = weak.lock()) proof->finish();
    });
}

std::string LocalLinkProof::stageSummary() const {
    std::lock_guard lock(stageMutex_);
    return stage_.summary();
}

bool LocalLinkProof::isLocalNetworkDenied() const {
    std::lock_guard lock(stageMutex_);
    return stage_.localNetworkDenied;
}

LocalProofStage LocalLinkProof::stage() const {
    std::lock_guard lock(stageMutex_);
    return stage_;
}

// Passes the interface's address as it is now beside the one the socket was opened on, so that
// each new path is judged against both.
LocalPathVerdict LocalLinkProof::classify(const NetworkPath& path) const {
    const auto current = network_->ipv4Address(interfaceName_);
    return LocalPathClassifier::classify(path, interfaceName_, interfaceIndex_, localAddress_, current);
}

ProbePacket LocalLinkProof::signedPacket(std::string_view kind, std::string_view nonce) const {
    return ProbePacket::sign(kind, room_, epoch_, session_, nonce, key_);
}

// The proof is locked again on main_, and the owner's callback members are read only there. A
// proof released in the meantime calls nothing.
template <class F>
void LocalLinkProof::notifyOwner(F call) {
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    main_.post([weak, call] {
        if (auto proof = weak.lock()) call(*proof);
    });
}

bool LocalLinkProof::allGatesOpen() const { return monitorReady_ && routeReady_ && routePathSeen_ && peer_; }

// Called whenever the monitor or a route gate opens, since these can open in different orders.
// takePeer() need not call it: the route probe starts only once the peer is set, so a route gate
// always opens later. challengeStarted_ keeps a second timer chain from starting.
void LocalLinkProof::maybeChallenge() {
    if (closed_ || !monitorReady_ || !routeReady_ || !routePathSeen_ || challengeStarted_ || !peer_) return;
    challengeStarted_ = true;
    log().info("all gates open; challenging every 250 ms");
    const LocalProbeEndpoint to = *peer_;
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    challengeTimer_ = queue_.postAfter(std::chrono::nanoseconds(0), [weak, to] {
        if (auto proof = weak.lock()) proof->challengeTick(to);
    });
}

// Repeats the same nonce each time, so a late response to an earlier challenge still proves the
// link. Failed sends are not counted and are simply tried again 250 ms later. After completion the
// timer goes on without sending, until finish() cancels it.
void LocalLinkProof::challengeTick(const LocalProbeEndpoint& to) {
    if (closed_) return;
    if (!completed_ && send("challenge", nonce_, to)) updateStage([](auto& s) { ++s.challengesSent; });
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    challengeTimer_ = queue_.postAfter(kChallengeInterval, [weak, to] {
        if (auto proof = weak.lock()) proof->challengeTick(to);
    });
}

// True means the socket took the datagram, not that it arrived. A failure is counted and logged
// but does not invalidate the proof.
bool LocalLinkProof::send(std::string_view kind, std::string_view nonce, const LocalProbeEndpoint& to) {
    if (closed_ || !socket_) return false;
    std::string encoded;
    try {
        encoded = signedPacket(kind, nonce).encode();
    } catch (const std::exception&) {
        return false;
    }
    // inspect() rejects datagrams above the same size, so a larger one would be useless to a peer
    // running this code.
    if (encoded.size() > ProbePacket::kMaxEncodedSize || !isIPv4(to.address)) return false;
    const int error = socket_->sendTo(asBytes(encoded), to.address, to.port);
    const LocalProofStage now = stage();
    if (error == 0) {
        // The count excludes the challenge just sent, so lines appear at counts 0, 1, 2, 20, 40
        // and so on, roughly every five seconds at 250 ms per tick. Responses are logged each
        // time.
        if (kind != "challenge" || now.challengesSent < 3 || now.challengesSent % 20 == 0) {
            log().debug("sent {} (challenges so far {}, responses so far {})",
                        {pub(std::string(kind)), pub(std::to_string(now.challengesSent)),
                         pub(std::to_string(now.responsesSent))});
        }
        return true;
    }
    long count = 0;
    updateStage([&](auto& s) {
        count = ++s.sendErrors;
        s.lastSendErrno = error;
    });
    // An empty answer means this line is held back; otherwise the value is the number suppressed
    // since the last one, so 7 adds " (7 more since the last line)".
    if (const auto heldBack = pace_.admit("send")) {
        log().error("send {} failed errno={} count={}{}", {pub(std::string(kind)), pub(std::to_string(error)),
                                                           pub(std::to_string(count)), pub(heldBackText(*heldBack))});
    }
    return false;
}

// First filter, applied before a datagram is passed to receive(). It leaves out the source checks
// because peer_ belongs to queue_; receive() repeats the inspection with the peer. packetsReceived
// therefore includes datagrams that are rejected here.
bool LocalLinkProof::screen(const ReceivedDatagram& datagram) {
    const long n = datagram.length;
    if (n < 1) {
        if (const auto heldBack = pace_.admit("recvmsg")) {
            log().error("recvmsg returned {}{}", {pub(std::to_string(n)), pub(heldBackText(*heldBack))});
        }
        return false;
    }
    updateStage([&](auto& s) {
        ++s.packetsReceived;
        s.lastTTL = datagram.ttl;
    });
    std::optional<ProbePacket> packet;
    const auto rejection = inspect(datagram, packet, std::nullopt);
    if (!rejection) return true;
    long count = 0;
    updateStage([&](auto& s) { count = ++s.rejections[*rejection]; });
    logRejection(*rejection, count, datagram, std::nullopt);
    return false;
}

// Returns the first check that fails, or nothing when the packet is accepted, with the simple
// header checks ahead of decoding and signature verification. The packet can be set even when
// verify() rejects it, so callers may use it only after an empty result.
std::optional<LocalProbeRejection> LocalLinkProof::inspect(const ReceivedDatagram& datagram,
                                                           std::optional<ProbePacket>& packet,
                                                           const std::optional<LocalProbeEndpoint>& peer) const {
    const long n = datagram.length;
    if (n > static_cast<long>(ProbePacket::kMaxEncodedSize)) return LocalProbeRejection::size;
    // Routers do not forward a datagram whose TTL is 1, so one sent that way stays on its link and
    // arrives with 1. An unknown TTL is refused as well.
    if (!datagram.ttl || *datagram.ttl != 1) return LocalProbeRejection::ttl;
    if (!datagram.interfaceIndex || *datagram.interfaceIndex != interfaceIndex_) return LocalProbeRejection::interface;
    if (peer) {
        if (!datagram.sourceAddress || *datagram.sourceAddress != peer->address) return LocalProbeRejection::sourceAddress;
        if (!datagram.sourcePort || *datagram.sourcePort != peer->port) return LocalProbeRejection::sourcePort;
    }
    try {
        // The reported length may differ from the bytes held. Raising a negative value to 0 before
        // the cast keeps it from turning into a huge size, and the minimum keeps the view inside
        // the buffer.
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0L)), datagram.bytes.size());
        packet = ProbePacket::decode(toString(ByteView(datagram.bytes.data(), length)));
        return packet->verify(room_, epoch_, session_, key_);
    } catch (const std::exception&) {
        packet.reset();
        return LocalProbeRejection::decode;
    }
}

void LocalLinkProof::logRejection(LocalProbeRejection rejection, long count, const ReceivedDatagram& datagram,
                                  const std::optional<LocalProbeEndpoint>& peer) {
    const std::string reason(rawValue(rejection));
    // Paced per reason, so a flood of one kind of rejection does not hide the first line of
    // another.
    const auto heldBack = pace_.admit("rejected " + reason);
    if (!heldBack) return;
    log().error("packet rejected: {} count={} ttl={} if={}/{} src={}:{} peer={}:{}{}",
                {pub(reason), pub(std::to_string(count)), pub(orNil(datagram.ttl)), pub(orNil(datagram.interfaceIndex)),
                 pub(std::to_string(interfaceIndex_)), priv(orNil(datagram.sourceAddress)), pub(orNil(datagram.sourcePort)),
                 priv(peer ? peer->address : "nil"), pub(peer ? std::to_string(peer->port) : "nil"),
                 pub(heldBackText(*heldBack))});
}

void LocalLinkProof::receive(const ReceivedDatagram& datagram) {
    if (closed_) return;
    // Packets that come before the gates open are counted and dropped, not kept. Nothing is lost
    // for good, as a peer running this code repeats its challenge. Past this check peer_ is known
    // to be set.
    if (!allGatesOpen()) {
        updateStage([](auto& s) { ++s.packetsBeforeGates; });
        if (const auto heldBack = pace_.admit("before gates")) {
            log().info("packet before gates open: monitor={} route={} path={} peer={}{}",
                       {pub(boolText(monitorReady_)), pub(boolText(routeReady_)), pub(boolText(routePathSeen_)),
                        pub(boolText(peer_.has_value())), pub(heldBackText(*heldBack))});
        }
        return;
    }
    const LocalProbeEndpoint peer = *peer_;
    std::optional<ProbePacket> packet;
    if (const auto rejection = inspect(datagram, packet, peer)) {
        long count = 0;
        updateStage([&](auto& s) { count = ++s.rejections[*rejection]; });
        logRejection(*rejection, count, datagram, peer);
        return;
    }
    log().info("packet accepted: {}", {pub(packet->kind)});
    if (packet->kind == "challenge") {
        // Echoes the peer's nonce, signed with this side's key. Challenges are answered even after
        // this side has completed, so the peer can still finish its own proof.
        if (send("response", packet->nonce, peer)) updateStage([](auto& s) { ++s.responsesSent; });
        return;
    }
    // completed_ limits onProven to one call. The socket and both path watches stay active
    // afterwards, so a later path change can still invalidate a proven link.
    if (packet->nonce == nonce_ && !completed_) {
        completed_ = true;
        updateStage([](auto& s) { s.proven = true; });
        log().info("proven: one-hop link verified");
        const ProvenLocalLink link{localAddress_, peer.address};
        notifyOwner([link](LocalLinkProof& proof) {
            if (proof.onProven) proof.onProven(link);
        });
    }
}

// The reason is stored before the summary is logged so that the line includes it. finish() sets
// closed_, so a second cause returns early and the owner hears of one invalidation at most.
void LocalLinkProof::invalidate(const std::string& reason) {
    if (closed_) return;
    updateStage([&](auto& s) { s.invalidatedBy = reason; });
    log().error("invalidated: {} stage: {}", {pub(reason), pub(stageSummary())});
    finish();
    notifyOwner([](LocalLinkProof& proof) {
        if (proof.onInvalidated) proof.onInvalidated();
    });
}

void LocalLinkProof::finish() {
    if (closed_) return;
    // Set before anything is cancelled: a probe that reports its own cancellation then meets the
    // closed_ check in routeStateUpdate() instead of triggering invalidate().
    closed_ = true;
    challengeTimer_.cancel();
    if (routeProbe_) {
        routeProbe_->cancel();
        routeProbe_.reset();
    }
    if (monitor_) {
        monitor_->cancel();
        monitor_.reset();
    }
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
}

void LocalLinkProof::systemPathUpdate(const NetworkPath& path) {
    if (closed_) return;
    const LocalPathVerdict verdict = classify(path);
    const std::string verdictText(text(verdict));
    log().info("monitor path {} verdict={} interfaces={}",
               {pub(path.statusDescription()), pub(verdictText),
                pub(LocalPathClassifier::describe(localInterfaces(path)))});
    // Before the gate has opened, an unsatisfied path just means waiting. Once it is open, losing
    // the path is judged like any other change.
    if (!monitorReady_ && !path.satisfied()) return;
    if (verdict == LocalPathVerdict::safe) {
        if (monitorReady_) {
            log().info("equivalent monitor path update ignored");
            return;
        }
        monitorReady_ = true;
        updateStage([](auto& s) {
            s.monitorReady = true;
            s.monitorVerdict = "safe";
        });
        log().info("gate monitorReady");
        maybeChallenge();
        return;
    }
    updateStage([&](auto& s) { s.monitorVerdict = verdictText; });
    // The prefix tells a link that was never acceptable ("monitor-") from one that changed after
    // its gate had opened ("monitor-path-changed-").
    invalidate((monitorReady_ ? "monitor-path-changed-" : "monitor-") + verdictText);
}

// The first valid endpoint wins and cannot be replaced. Port 0, this side's own address and
// non-IPv4 text are ignored without closing the proof, so a correct endpoint can still follow.
void LocalLinkProof::takePeer(const LocalProbeEndpoint& endpoint) {
    if (closed_) return;
    const bool duplicate = peer_.has_value();
    const bool self = endpoint.address == localAddress_;
    const bool ipv4 = isIPv4(endpoint.address);
    if (duplicate || endpoint.port == 0 || self || !ipv4) {
        log().error("peer endpoint ignored: duplicate={} port={} self={} ipv4={}",
                    {pub(boolText(duplicate)), pub(std::to_string(endpoint.port)), pub(boolText(self)),
                     pub(boolText(ipv4))});
        return;
    }
    peer_ = endpoint;
    updateStage([](auto& s) { s.peerSet = true; });
    log().info("gate peer set {}:{}", {priv(endpoint.address), pub(std::to_string(endpoint.port))});

    auto probe = network_->makeRouteProbe(endpoint.address, endpoint.port);
    routeProbe_ = probe;
    std::weak_ptr<LocalLinkProof> weak = weak_from_this();
    // A strong pointer in the probe's own callback could keep the probe alive through itself.
    std::weak_ptr<RouteProbe> weakProbe = probe;
    probe->start(
        queue_,
        [weak, weakProbe](RouteProbeState state, const std::string& description) {
            auto proof = weak.lock();
            // Locked for the whole call, because an invalidation inside it resets routeProbe_
            // while the probe is still in use.
            auto connection = weakProbe.lock();
            if (proof && connection) proof->routeStateUpdate(*connection, state, description);
        },
        [weak](const NetworkPath& path) {
            if (auto proof = weak.lock()) proof->routePathUpdate(path);
        });
}

void LocalLinkProof::routeStateUpdate(RouteProbe& probe, RouteProbeState state, const std::string& description) {
    if (closed_) return;
    const std::string word = routeProbeStateWord(state);
    updateStage([&](auto& s) { s.routeState = word; });
    log().info("route probe state {}", {pub(description)});
    const auto current = probe.currentPath();
    switch (state) {
    case RouteProbeState::waiting:
        // Only a denied local network is reported; other reasons for waiting leave the probe to go
        // on trying.
        if (current && !current->satisfied() && current->unsatisfiedReason == UnsatisfiedReason::localNetworkDenied) {
            localNetworkDenied();
        }
        return;
    case RouteProbeState::failed:
    case RouteProbeState::cancelled:
        invalidate("route-" + word);
        return;
    case RouteProbeState::ready: {
        // Ready is expected once and with a path to judge; a repeat or a missing path ends the
        // proof instead of relying on the earlier verdict.
        if (routeReady_ || !current) {
            invalidate("route-ready-repeat-or-no-path");
            return;
        }
        const LocalPathVerdict verdict = classify(*current);
        const std::string verdictText(text(verdict));
        log().info("route probe ready verdict={} interfaces={}",
                   {pub(verdictText), pub(LocalPathClassifier::describe(localInterfaces(*current)))});
        if (verdict != LocalPathVerdict::safe) {
            invalidate("route-ready-" + verdictText);
            return;
        }
        routeReady_ = true;
        updateStage([](auto& s) {
            s.routeReady = true;
            // Clearing the flag also lets localNetworkDenied() notify the owner again should
            // access be refused later.
            s.localNetworkDenied = false;
        });
        log().info("gate routeReady");
        maybeChallenge();
        return;
    }
    case RouteProbeState::setup:
    case RouteProbeState::preparing:
        return;
    }
}

// Opens a gate of its own: the probe being ready and a safe path update are both required, in
// either order. Denial is checked first because it must not invalidate; the proof stays open in
// case access is granted.
void LocalLinkProof::routePathUpdate(const NetworkPath& path) {
    if (closed_) return;
    const LocalPathVerdict verdict = classify(path);
    const std::string verdictText(text(verdict));
    log().info("route probe path {} verdict={} interfaces={}",
               {pub(path.statusDescription()), pub(verdictText),
                pub(LocalPathClassifier::describe(localInterfaces(path)))});
    if (!path.satisfied() && path.unsatisfiedReason == UnsatisfiedReason::localNetworkDenied) {
        localNetworkDenied();
        return;
    }
    if (!routePathSeen_ && !path.satisfied()) return;
    if (verdict == LocalPathVerdict::safe) {
        if (routePathSeen_) {
            log().info("equivalent route probe path update ignored");
            return;
        }
        routePathSeen_ = true;
        updateStage([](auto& s) {
            s.routePathSeen = true;
            s.routeVerdict = "safe";
        });
        log().info("gate routePathSeen");
        maybeChallenge();
        return;
    }
    updateStage([&](auto& s) { s.routeVerdict = verdictText; });
    invalidate((routePathSeen_ ? "route-path-changed-" : "route-path-") + verdictText);
}

void LocalLinkProof::localNetworkDenied() {
    // Both the probe's state and its path can report the same denial, so the flag keeps the owner
    // from being told twice.
    if (closed_ || isLocalNetworkDenied()) return;
    updateStage([](auto& s) { s.localNetworkDenied = true; });
    log().error("Local Network access denied: {}", {pub(stageSummary())});
    notifyOwner([](LocalLinkProof& proof) {
        if (proof.onLocalNetworkDenied) proof.onLocalNetworkDenied();
    });
}

}  // namespace morlane
