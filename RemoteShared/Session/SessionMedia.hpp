#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Protocol/InputSendTiming.hpp"
#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"

namespace morlane {

// What the session coordinator gives a media session when it creates one.
struct SessionMediaConfiguration {
    bool isHost = true;
    std::vector<ICEServerConfiguration> servers;
    bool forceRelay = false;
    bool nativeDesktopCodecs = true;
    std::optional<ProvenLocalLink> localLink;
    bool fileChannel = true;
    std::optional<bool> hevc;
    std::optional<bool> hevc444;
    bool videoLTR = false;
    bool textClarity = false;

    bool operator==(const SessionMediaConfiguration&) const = default;
};

// The arrival stamps of the last "control" channel message.
struct ControlArrival {
    std::optional<double> lastControlArrivalMs;  // read under the media session's arrival lock
    std::optional<std::int64_t> lastControlArrivedFrames;
    std::optional<double> lastControlArrivedAt;
};

// One media session as the coordinator drives it: exactly the operations, events and readings
// the coordinator uses of the peer media object. The peer media object implements it.
//
// Events: every callback but the two file callbacks runs on the main executor; onFileMessage and
// onFileBufferedAmountChange run on the media engine's thread. The coordinator sets onState
// before it calls offer(), so a failure reported while the offer is made still reaches it.
class SessionMedia {
public:
    virtual ~SessionMedia() = default;

    std::function<void(const Bytes&)> onFileMessage;
    std::function<void()> onFileBufferedAmountChange;
    std::function<void(const std::string&)> onDiagnostics;
    std::function<void(const MediaSignal&)> onSignal;
    std::function<void(const Bytes&)> onPointerMessage;
    std::function<void(const Bytes&)> onControl;
    // "connected", "failed", "closed", "disconnected".
    std::function<void(const std::string&)> onState;

    // Starts the offer; its description comes back through onSignal.
    virtual void offer() = 0;
    // One signalling payload of the phone.
    virtual void receive(const MediaSignal& signal) = 0;
    virtual void restartICE() = 0;
    // False when the peer connection refuses the new servers.
    virtual bool updateICEServers(const std::vector<ICEServerConfiguration>& servers) = 0;
    virtual void openPointerChannel() = 0;
    // Closes the session in order; calls no callback afterwards.
    virtual void close() = 0;

    // False when closed, gated, missing, not open, 65536 or more bytes buffered, or over 16384 bytes.
    virtual bool sendControl(const Bytes& bytes) = 0;
    // The "control" channel exists, is open and holds more than 4095 bytes (read under its lock).
    virtual bool controlBacklogged() const = 0;
    // The bytes the "control" channel holds unsent; none while it is not open.
    virtual std::optional<std::uint64_t> controlBufferedAmount() const = 0;

    virtual bool dtlsRejected() const = 0;
    virtual bool forceRelay() const = 0;
    // The route word: "Relay", "Direct" or "Route pending".
    virtual std::string lastRoute() const = 0;
    // True when the session has a proven local link whose path is authorized (local-route lock).
    virtual bool localPathAuthorized() const = 0;
    virtual ControlArrival controlArrival() const = 0;
    virtual std::optional<double> pointerArrivalMs() const = 0;
    // The control channel counters' one-line summary.
    virtual std::string controlChannelSummary() const = 0;
    // Input's route check at posting time: runs `work` and answers true only when, just before
    // it, the control channel is open and a proven local link, if any, is authorized; otherwise
    // answers false without running it.
    virtual bool runIfInputRoutable(const std::function<void()>& work) = 0;

    // The session's stream counters.
    virtual void addCoalescedMoves(std::int64_t count) = 0;
    virtual void phoneInputArrived(const InputSendTiming& timing, double arrivedHostMs) = 0;
};

// How a media session is made and how the relay decision is taken.
class SessionMediaEngine {
public:
    struct RelayDecision {
        enum class Kind { proceed, relayRequiredUnavailable };
        Kind kind = Kind::proceed;
        bool forceRelay = false;      // proceed
        bool serverRequired = false;  // relayRequiredUnavailable
    };

    virtual ~SessionMediaEngine() = default;
    // A session may follow: start in the background what the first one would wait for. Nothing
    // of that is made before (an idle host that never sees a phone never pays for it).
    virtual void prepare() {}
    virtual std::shared_ptr<SessionMedia> create(const SessionMediaConfiguration& configuration) = 0;
    virtual RelayDecision decide(const std::vector<ICEServerConfiguration>& servers,
                                 const std::optional<std::string>& policy, bool localForce) const = 0;
    // True when a URL of the list begins "turn:" or "turns:".
    virtual bool hasRelay(const std::vector<ICEServerConfiguration>& servers) const = 0;
};

// The local link proof as the coordinator drives it; LocalLinkProof implements it through
// linkProofSession(). The callbacks run on the main executor.
class SessionLocalProof {
public:
    virtual ~SessionLocalProof() = default;

    std::function<void(const ProvenLocalLink&)> onProven;
    std::function<void()> onInvalidated;
    std::function<void()> onLocalNetworkDenied;

    virtual void setPeer(const LocalProbeEndpoint& endpoint) = 0;
    virtual void close() = 0;
    virtual std::string stageSummary() const = 0;
    virtual bool isLocalNetworkDenied() const = 0;
    virtual LocalProbeEndpoint endpoint() const = 0;
};

// Makes a proof for (room, epoch, session, pairing key); nothing when no link serves. Runs off
// the main executor.
using LocalProofBuilder = std::function<std::shared_ptr<SessionLocalProof>(
    const std::string& room, const std::string& epoch, const std::string& session, const Bytes& pairingKey)>;

class Executor;
// The builder over LocalLinkProof::make, delivering the proof's callbacks on `main`.
LocalProofBuilder linkProofBuilder(Executor& main);

}  // namespace morlane
