#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/LogPace.hpp"
#include "Platform/Net/LocalStreamNetwork.hpp"
#include "RemoteShared/Pairing/LocalOwnerChallenge.hpp"
#include "RemoteShared/Pairing/LocalOwnerResponse.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"
#include "RemoteShared/Signaling/SignalingTransport.hpp"

namespace morlane {

// Signalling over the local network, for local-network-only operation. The same code runs in
// both roles: the host listens (advertised over mDNS under the invitation's local service
// name), the phone connects. Before any signalling passes, the connection runs owner
// admission: the host sends a challenge, the phone answers with an HMAC proof keyed with the
// pairing key, the host acknowledges it. Every frame is a protected message sealed with the
// pairing key behind a 4-byte length. After admission only "signal" relay messages pass, and
// the transport itself produces the service's "registered", "ice" and "peer" messages.
//
// The host keeps one admitted connection. Before admission, several connections may run their
// admission side by side, each with its own time-out: at most two per peer address, the newer
// replacing the older, and eight in all. When all eight are taken a newcomer is never refused:
// it takes the place of the oldest attempt of the address holding the most. So devices that
// keep connecting cannot hold the owner's phone out; to push it out again they would have to
// out-run an admission that takes a few milliseconds. Refusals, replacements and strangers'
// frames are logged at a bounded pace.
//
// Owned through a shared_ptr. All state belongs to the main executor; network events hop there and are checked against
// the run's and the connection's tokens before they touch anything.
class LocalSignalingTransport final : public OwnerLocalSignalingTransport,
                                      public std::enable_shared_from_this<LocalSignalingTransport> {
public:
    static constexpr std::size_t kMaxQueuedFrames = 64;
    static constexpr std::size_t kMaxQueuedBytes = 1048576;
    static constexpr std::size_t kMaxPendingAdmissions = 8;
    static constexpr std::size_t kMaxPendingAdmissionsPerAddress = 2;
    static constexpr std::string_view kLegacyTimeoutKey = "MorlaneLocalSignalingLegacyAuthenticationTimeout";

    LocalSignalingTransport(const Defaults& defaults, Executor& main, Clock& clock,
                            std::shared_ptr<LocalStreamNetwork> network);
    ~LocalSignalingTransport() override;

    void connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                 const std::vector<std::string>& features) override;
    void send(const RelayMessage& message) override;
    void close() override;
    void checkLiveness() override {}
    const std::optional<std::string>& lastCloseReason() const override { return lastCloseReason_; }

    std::chrono::nanoseconds hostAuthenticationTimeout() const { return hostAuthenticationTimeout_; }
    // Connections currently open (admitted or still in admission), for diagnostics and tests.
    std::size_t connectionCount() const { return links_.size(); }
    bool isAuthenticated() const;

private:
    struct Link {
        std::uint64_t token = 0;
        std::shared_ptr<LocalStreamConnection> connection;
        std::string peerAddress;
        std::optional<LocalOwnerAdmission> admission;
        std::optional<LocalOwnerResponse> response;
        bool authenticated = false;
        std::uint64_t receivedSequence = 0;
        std::uint64_t sentSequence = 0;
        std::deque<Bytes> pending;
        std::size_t pendingBytes = 0;
        bool sending = false;
        TimerHandle timeout;
    };
    using LinkPtr = std::shared_ptr<Link>;

    void resetConnections();
    // The oldest admission in progress of the address that holds the most of them.
    LinkPtr oldestOfBusiestAddress() const;
    void dropLink(std::uint64_t token);
    LinkPtr findLink(std::uint64_t token) const;
    LinkPtr admittedLink() const;
    void acceptConnection(std::uint64_t run, std::shared_ptr<LocalStreamConnection> connection);
    void attach(std::shared_ptr<LocalStreamConnection> connection, std::uint64_t run);
    void connectionState(std::uint64_t token, LocalStreamConnection::State state);
    void connectionPath(std::uint64_t token, const NetworkPath& path);
    void lost(const std::string& reason);
    void lostConnection(std::uint64_t token, const std::string& reason);
    void receiveHeader(std::uint64_t token);
    void readExactly(std::uint64_t token, std::size_t count, std::function<void(Bytes)> done);
    void receive(Link& link, const Bytes& payload);
    void write(Link& link, const std::string& kind, const Json& body, const LocalOwnerChallenge& challenge,
               std::uint64_t sequence);
    void flush(std::uint64_t token);
    void didAuthenticate(std::uint64_t token, const LocalOwnerChallenge& challenge);
    // Posts to main; the task runs only while the transport exists and the run is current.
    void onMain(std::uint64_t run, std::function<void(LocalSignalingTransport&)> task);

    Executor& main_;
    Clock& clock_;
    std::shared_ptr<LocalStreamNetwork> network_;
    std::chrono::nanoseconds hostAuthenticationTimeout_;

    std::optional<std::string> lastCloseReason_;
    std::uint64_t generation_ = 1;
    std::uint64_t nextToken_ = 1;
    std::shared_ptr<LocalStreamListener> listener_;
    std::vector<LinkPtr> links_;
    std::optional<PairInvitation> invitation_;
    std::optional<SignalCipher> cipher_;
    bool isHost_ = false;
    LogPace pace_;
};

}  // namespace morlane
