/*
 * Runs one WebSocket to the signalling service, with a send queue that is drained one text at a
 * time by steps posted to the main executor. connect() opens the socket and queues the
 * registration before the handshake ends, so that it leaves first; later texts follow in order.
 * Each close() replaces the generation, and callbacks carrying an older one do nothing. Failures
 * of the socket, the queue, decoding or the keep-alive meet in lost(), which closes first and then
 * tells the owner through onClose.
 */
#include "RemoteShared/Signaling/SignalingClient.hpp"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "Foundation/Log.hpp"
#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {

namespace {

const Log& log() {
    static const Log instance("SignalingClient");
    return instance;
}

constexpr const char* kSendRefused = "send refused";
constexpr const char* kSendFailed = "send failed";
constexpr const char* kClosedByPeer = "closed by the service or network";

// Ends a socket we no longer use: a going-away close, then deletion once the close
// handshake is over (or after a grace period, whichever comes first).
void retire(QWebSocket* socket) {
    // An unconnected socket has no close handshake to wait for, so no disconnected signal would
    // come to trigger the deletion.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is the timer's context, so the timer dies with it if the handshake finishes
    // within the five seconds.
    QTimer::singleShot(5000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->close(QWebSocketProtocol::CloseCodeGoingAway, QString());
}

}  // namespace

SignalingClient::SignalingClient(Executor& mainExecutor, Clock& clock, SignalingKeepalive::Timing keepaliveTiming,
                                 std::optional<QList<QSslCertificate>> trustedCertificates)
    : main_(mainExecutor),
      clock_(clock),
      keepaliveTiming_(keepaliveTiming),
      trusted_(std::move(trustedCertificates)),
      context_(std::make_unique<QObject>()),
      generation_(Uuid::random()),
      life_(std::make_shared<int>(0)) {}

// Expiring life_ first turns executor tasks that are still queued into no-ops. The socket has no
// parent and may outlive this object while retire() finishes its close.
SignalingClient::~SignalingClient() {
    life_.reset();
    close();
}

// A host proves itself with its own token and sends the invitation token only as a digest; a
// client sends the invitation token itself.
RelayMessage SignalingClient::registration(const PairInvitation& invitation,
                                           const std::optional<std::string>& hostToken,
                                           const std::vector<std::string>& features) {
    RelayMessage message;
    message.type = "register";
    message.version = 1;
    message.room = invitation.room;
    if (hostToken) {
        message.role = "host";
        message.token = *hostToken;
        message.clientTokenHash = SecureRandom::digest(invitation.token);
    } else {
        message.role = "client";
        message.token = invitation.token;
    }
    if (!features.empty()) message.features = features;
    return message;
}

void SignalingClient::connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                              const std::vector<std::string>& features) {
    // This must come before the generation is captured below, since close() replaces it. It also
    // means a refused address still ends the previous connection.
    close();
    if (!PairInvitation::validServer(invitation.server)) throw RemoteError::invalidPairing();
    const QUrl url(QString::fromStdString(invitation.server), QUrl::StrictMode);
    if (!url.isValid()) throw RemoteError::invalidPairing();

    const Uuid generation = generation_;
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    // A message can be split over several frames, so the limit is set for the whole message and
    // for a single frame.
    socket->setMaxAllowedIncomingMessageSize(maximumMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(maximumMessageBytes);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (trusted_) tls.setCaCertificates(*trusted_);
    socket->setSslConfiguration(tls);

    QObject* context = context_.get();
    QObject::connect(socket, &QWebSocket::textMessageReceived, context,
                     [this, generation](const QString& text) { received(generation, text.toUtf8()); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context,
                     [this, generation](const QByteArray& data) { received(generation, data); });
    // One failure can raise both disconnected and error. The first to arrive calls lost(), which
    // changes the generation, so onClose runs once for it.
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, generation] {
        if (generation == generation_) lost(kClosedByPeer);
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), context, [this, generation](QAbstractSocket::SocketError) {
        if (generation == generation_) lost(kClosedByPeer);
    });
    // If the handshake ends before the first sender step has run, waitingForOpen_ is still false
    // and that step, already posted, does the sending.
    QObject::connect(socket, &QWebSocket::connected, context, [this, generation] {
        if (generation == generation_ && waitingForOpen_) {
            waitingForOpen_ = false;
            scheduleSender(generation);
        }
    });
    // Part of a text may be written at a time, so the next one waits until the socket's buffer is
    // empty.
    QObject::connect(socket, &QWebSocket::bytesWritten, context, [this, generation](qint64) {
        if (generation != generation_ || !inFlight_ || !socket_ || socket_->bytesToWrite() > 0) return;
        inFlight_ = false;
        scheduleSender(generation);
    });
    // The payload must match the latest ping, so a late pong "2" cannot answer ping "3". The
    // completion is moved out and cleared before it runs, so it is called once.
    QObject::connect(socket, &QWebSocket::pong, context, [this, generation](quint64, const QByteArray& payload) {
        if (generation != generation_ || !pongCompletion_ || payload != pongPayload_) return;
        auto completion = std::move(pongCompletion_);
        pongCompletion_ = nullptr;
        completion(std::nullopt);
    });

    socket_ = socket;
    socket->open(url);

    send(registration(invitation, hostToken, features));
    // In that case lost() has already closed everything and run onClose, so a keep-alive started
    // here would watch a dead connection.
    if (!socket_) return;  // the registration could not be queued; the loss is reported

    // The keep-alive is shared through keepalive() and may outlive the client, so its callbacks
    // test this weak handle before they touch `this`.
    std::weak_ptr<int> life = life_;
    keepalive_ = SignalingKeepalive::create(
        keepaliveTiming_,
        [this, life, generation](SignalingKeepalive::Completion completion) {
            if (life.expired()) {
                completion(std::string("network connection lost"));
                return;
            }
            ping(generation, std::move(completion));
        },
        [this, life, generation](SignalingKeepalive::Failure failure) {
            if (!life.expired() && generation == generation_) {
                lost(std::string(SignalingKeepalive::rawValue(failure)));
            }
        },
        main_, clock_);
    keepalive_->start();
}

// Keeps the completion until the matching pong arrives. The counter is not reset between
// connections, so payloads stay distinct. With no current socket, the error given here becomes a
// pingFailed failure in the keep-alive.
void SignalingClient::ping(Uuid generation, SignalingKeepalive::Completion completion) {
    if (generation != generation_ || !socket_) {
        completion(std::string("network connection lost"));
        return;
    }
    pongPayload_ = QByteArray::number(static_cast<qulonglong>(++pingCounter_));
    pongCompletion_ = std::move(completion);
    socket_->ping(pongPayload_);
}

// A message that cannot be queued ends the connection instead of being dropped silently, so the
// owner learns of it through onClose. This includes calling send() with no socket.
void SignalingClient::send(const RelayMessage& message) {
    if (!socket_ || pending_.size() >= maximumPending) {
        lost(kSendRefused);
        return;
    }
    std::string text;
    try {
        text = message.encode();
    } catch (const std::exception&) {
        lost(kSendRefused);
        return;
    }
    // The largest text that can be sent is 262143 bytes. Invalid UTF-8 must stop here, because the
    // conversion to QString would replace the bad bytes and change the message.
    if (text.size() >= maximumMessageBytes || !text::isValidUtf8(text)) {
        lost(kSendRefused);
        return;
    }
    pending_.push_back(std::move(text));
    if (!senderRunning_) {
        senderRunning_ = true;
        scheduleSender(generation_);
    }
}

// Guest traffic may fill only half of the 64 places, which leaves room for other messages. A full
// guest queue or an oversized message returns false without ending the connection, unlike send().
bool SignalingClient::sendGuest(const RelayMessage& message) {
    if (message.type != "guest" || !socket_ || pending_.size() >= maximumGuestPending) return false;
    try {
        if (message.encode().size() >= maximumMessageBytes) return false;
    } catch (const std::exception&) {
        return false;
    }
    send(message);
    return socket_ != nullptr;
}

// Posting rather than calling directly keeps the sender from running inside send() or a socket
// signal.
void SignalingClient::scheduleSender(Uuid generation) {
    std::weak_ptr<int> life = life_;
    main_.post([this, life, generation] {
        if (!life.expired()) senderStep(generation);
    });
}

// Sends at most one text, then hands over to the bytesWritten handler or to another posted step.
// senderRunning_ stays true during these waits, so send() starts no second chain; it is cleared
// here once the queue is empty.
void SignalingClient::senderStep(Uuid generation) {
    if (generation != generation_ || inFlight_) return;
    if (pending_.empty()) {
        senderRunning_ = false;
        return;
    }
    if (!socket_) return;
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        // Texts wait in order until the handshake finishes.
        waitingForOpen_ = true;
        return;
    }
    const std::string text = std::move(pending_.front());
    pending_.pop_front();
    const QString frame = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const qint64 written = socket_->sendTextMessage(frame);
    // The result counts UTF-8 bytes while QString counts UTF-16 units, so the sizes are compared
    // as bytes: "é" is one unit but two bytes.
    if (written != frame.toUtf8().size()) {
        lost(kSendFailed);
        return;
    }
    if (socket_->bytesToWrite() > 0) {
        inFlight_ = true;  // the next text goes once this one has left
    } else {
        scheduleSender(generation);
    }
}

void SignalingClient::received(Uuid generation, const QByteArray& bytes) {
    if (generation != generation_) return;
    if (static_cast<std::size_t>(bytes.size()) > maximumMessageBytes) {
        lost(kClosedByPeer);
        return;
    }
    // With no handler set, the message is dropped undecoded, so even a malformed one does not end
    // the connection.
    if (!onMessage) return;
    RelayMessage message;
    try {
        message = RelayMessage::decode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception&) {
        lost(kClosedByPeer);
        return;
    }
    // The handler is copied because it may replace onMessage or close the client while it runs.
    auto handler = onMessage;
    handler(message);
}

// Drops unsent texts and does not call onClose, so an intended close stays silent. The new
// generation comes first, and clearing senderRunning_ lets the next connection start its own
// sender.
void SignalingClient::close() {
    generation_ = Uuid::random();
    if (keepalive_) keepalive_->stop();
    keepalive_.reset();
    senderRunning_ = false;
    inFlight_ = false;
    waitingForOpen_ = false;
    pongCompletion_ = nullptr;
    if (socket_) {
        // Our signal handlers are detached before the socket is retired, so its closing cannot
        // come back as a loss.
        QObject::disconnect(socket_, nullptr, context_.get(), nullptr);
        retire(socket_);
        socket_ = nullptr;
    }
    pending_.clear();
}

// Probes at once unless the last probe is more recent than the minimum spacing. The regular ticker
// is left as it is, and the keep-alive ignores the call while a probe is unanswered.
void SignalingClient::checkLiveness() {
    if (!keepalive_) return;
    const auto last = keepalive_->lastProbe();
    if (last && keepalive_->clock().continuous() - *last < keepalive_->timing().minimumProbeSpacing) return;
    keepalive_->send();
}

// The reason is stored before onClose runs so that the handler can read it, and close() leaves it
// in place. State is already reset by then, so the handler may call connect() again; nothing here
// touches the client afterwards.
void SignalingClient::lost(const std::string& reason) {
    log().notice("connection lost: {}", {pub(reason)});
    lastCloseReason_ = reason;
    close();
    if (onClose) {
        auto handler = onClose;
        handler();
    }
}

}  // namespace morlane
