#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/LogPace.hpp"
#include "Platform/Net/LocalLinkNetwork.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalPathClassifier.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProofStage.hpp"
#include "RemoteShared/Signaling/LocalLink/ProbePacket.hpp"

namespace morlane {

// One attempt to prove that the paired phone is one hop away on the same physical link.
//
// The proof binds a UDP socket to the machine's single physical IPv4 interface; everything it
// sends leaves with a time-to-live of 1 and everything it reads reports its time-to-live and
// arrival interface. Four gates must open before the first challenge: the system path is safe
// (gate 1), the route probe towards the phone became ready on a safe path (gate 2) and reported
// a safe path (gate 3), and the phone's endpoint was taken (gate 4). Then a signed challenge
// goes to the phone every 250 ms; a signed response with our nonce, arriving with a
// time-to-live of exactly 1 on our interface from the phone's endpoint, proves the link. The
// phone's own challenges are answered the same way. Any later path change that breaks the
// one-hop picture invalidates the attempt, before or after it succeeded.
//
// All state belongs to the proof queue; the owner's callbacks run on the main executor.
class LocalLinkProof : public std::enable_shared_from_this<LocalLinkProof> {
    struct PassKey {};

public:
    struct Physical {
        std::string name;
        std::uint32_t index = 0;
        std::string address;
        bool operator==(const Physical&) const = default;
    };

    struct Environment {
        Executor* main = nullptr;                   // where the owner's callbacks run
        Executor* queue = nullptr;                  // the proof queue; nullptr: "morlane.local-link-proof"
        std::shared_ptr<LocalLinkNetwork> network;  // nullptr: the machine's own
        Clock* clock = nullptr;                     // paces repeated log lines; nullptr: the system's
    };

    static const Log& log();

    // Finds the interface and starts a proof on it; nothing when no single physical IPv4
    // interface is found or the proof cannot be set up (both logged). Blocks up to 2 s: call it
    // off the main thread.
    static std::shared_ptr<LocalLinkProof> make(const std::string& room, const std::string& epoch,
                                                const std::string& session, ByteView pairingKey, Environment environment);

    // Sets up and starts a proof on the given interface. Throws RemoteError::invalidMessage for a
    // key that is not 32 bytes, a room or session that is not 64 lowercase hex digits, an epoch
    // that is not 32 characters, and for a socket that cannot be set up (the errno is in the
    // nested std::system_error); the random source's error passes through.
    static std::shared_ptr<LocalLinkProof> create(const std::string& room, const std::string& epoch,
                                                  const std::string& session, ByteView pairingKey,
                                                  const Physical& physical, Environment environment);

    // The machine's one physical interface with its IPv4 address, from the first satisfied
    // system path within `wait`; nothing when that path is not safe, has no IPv4 address or
    // none came in time.
    static std::optional<Physical> firstPhysicalIPv4(LocalLinkNetwork& network,
                                                     std::chrono::nanoseconds wait = std::chrono::seconds(2));

    LocalLinkProof(PassKey, Environment environment);
    ~LocalLinkProof();
    LocalLinkProof(const LocalLinkProof&) = delete;
    LocalLinkProof& operator=(const LocalLinkProof&) = delete;

    // Takes the phone's endpoint (gate 4) and starts the route probe; runs on the proof queue.
    void setPeer(const LocalProbeEndpoint& endpoint);
    // Ends the attempt on the proof queue; calls no callback.
    void close();

    std::string stageSummary() const;
    bool isLocalNetworkDenied() const;
    LocalProofStage stage() const;
    const LocalProbeEndpoint& endpoint() const { return endpoint_; }

    // Set and read on the main executor only.
    std::function<void(const ProvenLocalLink&)> onProven;
    std::function<void()> onInvalidated;
    std::function<void()> onLocalNetworkDenied;

    // The verdict of a path for this proof's interface and address.
    LocalPathVerdict classify(const NetworkPath& path) const;
    // A packet of the kind and nonce, bound to this proof and signed with its key.
    ProbePacket signedPacket(std::string_view kind, std::string_view nonce) const;

private:
    void start();
    // On the socket's reading thread, before any work is queued: counts the datagram and keeps
    // it only when it is a packet signed for this proof that arrived the way a one-hop packet
    // must; anything else from the network is counted, logged at a bounded pace and dropped.
    bool screen(const ReceivedDatagram& datagram);
    // Why a datagram cannot be a packet of this proof, from what it carries and how it came;
    // the packet when it is one. Reads only what is fixed once the proof is set up.
    std::optional<LocalProbeRejection> inspect(const ReceivedDatagram& datagram, std::optional<ProbePacket>& packet,
                                               const std::optional<LocalProbeEndpoint>& peer) const;
    void logRejection(LocalProbeRejection rejection, long count, const ReceivedDatagram& datagram,
                      const std::optional<LocalProbeEndpoint>& peer);
    void receive(const ReceivedDatagram& datagram);
    void maybeChallenge();
    void challengeTick(const LocalProbeEndpoint& to);
    bool send(std::string_view kind, std::string_view nonce, const LocalProbeEndpoint& to);
    void invalidate(const std::string& reason);
    void finish();
    void systemPathUpdate(const NetworkPath& path);
    void takePeer(const LocalProbeEndpoint& endpoint);
    void routeStateUpdate(RouteProbe& probe, RouteProbeState state, const std::string& description);
    void routePathUpdate(const NetworkPath& path);
    void localNetworkDenied();
    bool allGatesOpen() const;
    template <class F>
    void updateStage(F change) {
        std::lock_guard lock(stageMutex_);
        change(stage_);
    }
    template <class F>
    void notifyOwner(F call);

    Executor& main_;
    Executor& queue_;
    std::shared_ptr<LocalLinkNetwork> network_;

    mutable std::mutex stageMutex_;
    LocalProofStage stage_;
    LogPace pace_;

    std::unique_ptr<LinkProofSocket> socket_;
    std::unique_ptr<PathMonitor> monitor_;
    std::shared_ptr<RouteProbe> routeProbe_;
    TimerHandle challengeTimer_;
    bool monitorReady_ = false;
    bool routeReady_ = false;
    bool routePathSeen_ = false;
    bool challengeStarted_ = false;
    std::string interfaceName_;
    std::uint32_t interfaceIndex_ = 0;
    std::string localAddress_;
    std::string room_;
    std::string epoch_;
    std::string session_;
    Bytes key_;
    std::string nonce_;
    std::optional<LocalProbeEndpoint> peer_;
    bool completed_ = false;
    bool closed_ = false;
    LocalProbeEndpoint endpoint_;
};

}  // namespace morlane
