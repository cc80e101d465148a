/*
 * Carries a connection from a raw descriptor to either a single HTTP answer or a lasting
 * signalling peer. A TLS connection finishes its hand-shake first, then plain and TLS sockets
 * share one path, which peeks at the request until it can be parsed. An upgrade for "/signal" goes
 * to the WebSocket upgrader and gets a peer number; other requests are answered and the socket
 * closed. Frames, disconnects and HTTP requests yield Outcome lists, which are carried out through
 * the map from peer number to socket. The socket property "relayHandedOver" marks when the
 * time-out and clean-up of the waiting phase stop applying.
 */
#include "tools/relay/RelayServer.hpp"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <functional>
#include <fstream>

#include "Foundation/Json.hpp"
#include "Foundation/Log.hpp"

namespace morlane::relay {

namespace {

const Log& log() {
    static const Log instance("Relay");
    return instance;
}

// Frames up to this size are read and answered with an "error" when over the relay limit;
// larger ones make the socket close the connection itself.
constexpr quint64 kSocketMessageLimit = 1024 * 1024;
// A connection must finish its request head within this time.
constexpr int kHeadTimeoutMs = 10000;

// Takes every connection as it comes instead of queueing it as a pending connection. Qt stops
// accepting while its pending connections (TLS hand-shakes in progress included) are at their
// limit of 30, and a client that left before it was taken kept its place: a few dozen clients
// that connect and go again before TLS stopped the relay for good.
class ImmediateTcpServer final : public QTcpServer {
public:
    // Must be set before the server listens: calling an empty std::function throws. The callback
    // has to adopt the descriptor, since no pending connection is made for it.
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

}  // namespace

// The members are built from options_, not from the parameter, which has been moved from by then.
// The upgrader runs in non-secure mode even for wss because the sockets it is given have already
// finished TLS.
RelayServer::RelayServer(Options options)
    : options_(std::move(options)),
      upgrader_(std::make_unique<QWebSocketServer>(QStringLiteral("morlane-relay"), QWebSocketServer::NonSecureMode)),
      rooms_(options_.rooms),
      http_(rooms_, options_.pushLogPath, options_.rooms.now) {
    // TLS needs both parts; with one missing tls_ stays empty and the port serves plain
    // connections.
    if (options_.certificate && options_.key) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(*options_.certificate);
        configuration.setPrivateKey(*options_.key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls_ = configuration;
    }
    auto server = std::make_unique<ImmediateTcpServer>();
    server->onIncoming = [this](qintptr descriptor) { incoming(descriptor); };
    server_ = std::move(server);
    QObject::connect(upgrader_.get(), &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = upgrader_->nextPendingConnection()) upgraded(socket);
    });
}

// Defined here because deleting through unique_ptr needs the complete server types, which the
// header only forward-declares.
RelayServer::~RelayServer() = default;

bool RelayServer::listen(QString& error) {
    if (!server_->listen(options_.address, options_.port)) {
        error = server_->errorString();
        return false;
    }
    return true;
}

// With a requested port of 0 this is the port the system chose, so it is meaningful only after
// listen() has succeeded.
quint16 RelayServer::port() const { return server_->serverPort(); }

QString RelayServer::signalUrl() const {
    const bool secure = tls_.has_value();
    QString host = options_.address.toString();
    if (options_.address.protocol() == QAbstractSocket::IPv6Protocol) host = "[" + host + "]";
    return QString("%1://%2:%3/signal").arg(secure ? "wss" : "ws", host).arg(port());
}

void RelayServer::incoming(qintptr descriptor) {
    if (!tls_) {
        auto* socket = new QTcpSocket(server_.get());
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        accepted(socket);
        return;
    }
    auto* socket = new QSslSocket(server_.get());
    socket->setSslConfiguration(*tls_);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Until the hand-shake is done the connection is the relay's alone: a client that leaves,
    // fails or stalls for the head time-out is dropped and takes nothing with it.
    auto encrypted = [socket] { return socket->property("relayEncrypted").toBool(); };
    // The socket is the timer's context, so deleting it cancels the call. accepted() starts a
    // timer of its own, so a TLS client has up to 10 s for the hand-shake and another 10 s for its
    // request.
    QTimer::singleShot(kHeadTimeoutMs, socket, [socket, encrypted] {
        if (!encrypted()) socket->abort();
    });
    QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        // Set before accepted() so that the three hand-shake handlers, which stay connected, leave
        // the socket alone from here on.
        socket->setProperty("relayEncrypted", true);
        accepted(socket);
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [socket, encrypted] {
        if (!encrypted()) socket->deleteLater();
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket, encrypted](QAbstractSocket::SocketError) {
        if (encrypted()) return;
        // abort() may also trigger the disconnected handler above; a second deleteLater() on the
        // same object does no harm.
        socket->abort();
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

void RelayServer::accepted(QTcpSocket* socket) {
    // The limit covers the whole wait for a complete request: a client that keeps sending small
    // pieces is still cut after 10 s. The abort leads to the disconnected handler below, which
    // frees the socket.
    QTimer::singleShot(kHeadTimeoutMs, socket, [socket] {
        if (socket->property("relayHandedOver").toBool()) return;
        socket->abort();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket] {
        if (!socket->property("relayHandedOver").toBool()) socket->deleteLater();
    });
    // Bytes that came in before readyRead was connected might raise no further signal, so they are
    // looked at now.
    if (socket->bytesAvailable() > 0) readHead(socket);
}

void RelayServer::readHead(QTcpSocket* socket) {
    if (socket->property("relayHandedOver").toBool()) return;
    // Peeking consumes nothing, so each call parses the request again from its first byte, and an
    // upgrade request is still whole for the upgrader.
    const QByteArray peeked = socket->peek(RelayHttp::maximumHeadBytes + RelayHttp::maximumBodyBytes + 4);
    RelayHttp::Request request;
    const auto state = RelayHttp::parse(std::string_view(peeked.constData(), peeked.size()), request);
    auto send = [socket](const std::string& text) {
        // Turns off the time-out and the clean-up set in accepted(), which is why the deletion is
        // connected again below.
        socket->setProperty("relayHandedOver", true);
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->readAll();
        socket->write(QByteArray::fromStdString(text));
        socket->disconnectFromHost();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    };
    auto answer = [&send](const RelayHttp::Response& response) { send(RelayHttp::format(response)); };
    switch (state) {
        case RelayHttp::Parse::incomplete: return;
        case RelayHttp::Parse::invalid: answer({400, {}}); return;
        case RelayHttp::Parse::tooLarge: answer({413, {}}); return;
        case RelayHttp::Parse::complete: break;
    }
    if (RelayHttp::isUpgrade(request)) {
        if (request.path != "/signal") {
            answer({404, {}});
            return;
        }
        // Leave the request in the socket's buffer for the WebSocket handshake.
        socket->setProperty("relayHandedOver", true);
        // Both kinds of handler must go before the hand-over: ours on readyRead would compete for
        // the bytes, and the socket's own on disconnected would delete what the upgrader now
        // manages.
        QObject::disconnect(socket, nullptr, this, nullptr);
        QObject::disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
        upgrader_->handleConnection(socket);
        return;
    }
    if (options_.guestPage) {
        // An empty result means the request is not for the guest page and falls through to the
        // HTTP services.
        if (const auto page = options_.guestPage->answer(request)) {
            send(*page);
            return;
        }
    }
    std::vector<RelayRooms::Outcome> outcomes;
    const auto response = http_.handle(request, outcomes);
    // Logged before apply() closes the host's socket, so the recorded time precedes the close.
    if (request.path == "/v1/dev/close-host" && response.status == 204) logEvent("host-closed");
    log().info("{} {} -> {}", {pub(request.method), pub(request.path), pub(std::to_string(response.status))});
    answer(response);
    apply(outcomes);
}

void RelayServer::upgraded(QWebSocket* socket) {
    socket->setMaxAllowedIncomingMessageSize(kSocketMessageLimit);
    socket->setMaxAllowedIncomingFrameSize(kSocketMessageLimit);
    // Numbers count up from 1 and are not reused, so a late outcome cannot reach a newer
    // connection.
    const RelayRooms::PeerId peer = nextPeer_++;
    sockets_[peer] = socket;
    logEvent("accepted");
    auto onFrame = [this, peer](const QByteArray& bytes) {
        apply(rooms_.received(peer, bytes.toStdString()));
    };
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [onFrame](const QString& text) { onFrame(text.toUtf8()); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, onFrame);
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, peer, socket] {
        // Removed before the rooms are told, so an outcome that names this peer is skipped by
        // apply().
        sockets_.erase(peer);
        socket->deleteLater();
        apply(rooms_.disconnected(peer));
    });
}

void RelayServer::logEvent(const std::string& name) {
    if (!options_.eventLogPath) return;
    Json entry = Json::object();
    entry["event"] = name;
    // Only differences matter: entries at 12.5 and 14.0 are 1.5 s apart, even if the system clock
    // was changed in between.
    entry["at"] = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::ofstream log(*options_.eventLogPath, std::ios::app | std::ios::binary);
    log << writeJson(entry, JsonForm::log) << '\n';
}

void RelayServer::apply(const std::vector<RelayRooms::Outcome>& outcomes) {
    for (const auto& outcome : outcomes) {
        const auto found = sockets_.find(outcome.peer);
        // A peer may have gone since the outcome was made; the rest of the list still has to be
        // carried out.
        if (found == sockets_.end()) continue;
        QWebSocket* socket = found->second;
        if (outcome.message) {
            if (outcome.message->type == "error") {
                log().notice("peer {}: error {}", {pub(std::to_string(outcome.peer)),
                                                   pub(outcome.message->code.value_or(""))});
            }
            socket->sendTextMessage(QString::fromStdString(outcome.message->encode()));
        }
        // Comes after the send, so a final error message goes out ahead of the close frame.
        if (outcome.close) socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QString());
    }
}

}  // namespace morlane::relay
