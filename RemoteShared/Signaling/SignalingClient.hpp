#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Signaling/SignalingKeepalive.hpp"
#include "RemoteShared/Signaling/SignalingTransport.hpp"

class QObject;
class QWebSocket;

namespace morlane {

// The host's connection to the cloud signalling service: one WebSocket to the invitation's
// service address, "register" as the first frame, relay messages as JSON text frames both
// ways, a bounded send queue with one frame in flight, and a keep-alive that ends the
// connection when the service stops answering pings. It never reconnects by itself.
//
// Runs on the main loop: every member is called on the executor's thread, which is the Qt
// thread the sockets live on. TLS always verifies the certificate chain and the host name.
class SignalingClient final : public SignalingTransport {
public:
    static constexpr std::size_t maximumMessageBytes = 262144;
    static constexpr std::size_t maximumPending = 64;
    static constexpr std::size_t maximumGuestPending = 32;

    // `trustedCertificates`, when given, replace the system's certificate authorities.
    SignalingClient(Executor& mainExecutor, Clock& clock, SignalingKeepalive::Timing keepaliveTiming,
                    std::optional<QList<QSslCertificate>> trustedCertificates = std::nullopt);
    ~SignalingClient() override;

    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Throws RemoteError::invalidPairing when the invitation's server is not a valid
    // signalling address (the previous connection is closed already).
    void connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                 const std::vector<std::string>& features) override;
    void send(const RelayMessage& message) override;
    // Queues a "guest" message while fewer than 32 wait; false (and nothing changes) otherwise.
    // True when it was queued and the connection still stands.
    bool sendGuest(const RelayMessage& message);
    void close() override;
    void checkLiveness() override;
    const std::optional<std::string>& lastCloseReason() const override { return lastCloseReason_; }

    // The first frame of a connection.
    static RelayMessage registration(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                                     const std::vector<std::string>& features);

    std::size_t pendingCount() const { return pending_.size(); }
    bool isConnected() const { return socket_ != nullptr; }
    const std::shared_ptr<SignalingKeepalive>& keepalive() const { return keepalive_; }

private:
    void lost(const std::string& reason);
    void senderStep(Uuid generation);
    void scheduleSender(Uuid generation);
    void received(Uuid generation, const QByteArray& bytes);
    void ping(Uuid generation, SignalingKeepalive::Completion completion);

    Executor& main_;
    Clock& clock_;
    SignalingKeepalive::Timing keepaliveTiming_;
    std::optional<QList<QSslCertificate>> trusted_;

    std::unique_ptr<QObject> context_;  // receiver of the socket's signals
    QWebSocket* socket_ = nullptr;
    std::deque<std::string> pending_;
    Uuid generation_;
    std::shared_ptr<SignalingKeepalive> keepalive_;
    bool senderRunning_ = false;  // a sender step is scheduled or a text is in flight
    bool inFlight_ = false;       // a text was handed to the socket and is not yet written out
    bool waitingForOpen_ = false; // the sender waits for the handshake to finish
    SignalingKeepalive::Completion pongCompletion_;
    QByteArray pongPayload_;
    std::uint64_t pingCounter_ = 0;
    std::optional<std::string> lastCloseReason_;
    std::shared_ptr<int> life_;  // tasks hold it weakly: a task of a destroyed client does nothing
};

}  // namespace morlane
