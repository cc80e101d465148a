#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QHostAddress>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include "tools/relay/RelayGuestPage.hpp"
#include "tools/relay/RelayHttp.hpp"
#include "tools/relay/RelayRooms.hpp"

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace morlane::relay {

// The development signalling and push service: one port on a loopback address, plain or TLS,
// where "GET /signal" with a WebSocket upgrade becomes a signalling connection, the guest page is
// served and the POST services of RelayHttp are answered. Runs on the Qt event loop of its thread.
class RelayServer : public QObject {
public:
    struct Options {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0;
        std::optional<QSslCertificate> certificate;  // with `key`: TLS ("wss", "https")
        std::optional<QSslKey> key;
        std::optional<std::string> pushLogPath;
        // One JSON line per accepted signalling connection and per host connection closed on
        // request, each with "at": seconds of the relay's monotonic clock.
        std::optional<std::string> eventLogPath;
        // The page invite links open, served at "/guest" (with its script and style).
        std::optional<RelayGuestPage> guestPage;
        RelayRooms::Options rooms;
    };

    explicit RelayServer(Options options);
    ~RelayServer() override;

    // Starts listening; false with a reason when the port cannot be taken.
    bool listen(QString& error);
    quint16 port() const;
    // "ws://host:port/signal" or "wss://host:port/signal".
    QString signalUrl() const;

private:
    // A new connection: TLS ones are taken once their hand-shake is done.
    void incoming(qintptr descriptor);
    void accepted(QTcpSocket* socket);
    void readHead(QTcpSocket* socket);
    void upgraded(QWebSocket* socket);
    void apply(const std::vector<RelayRooms::Outcome>& outcomes);
    void logEvent(const std::string& name);

    Options options_;
    std::optional<QSslConfiguration> tls_;
    std::unique_ptr<QTcpServer> server_;
    std::unique_ptr<QWebSocketServer> upgrader_;
    RelayRooms rooms_;
    RelayHttp http_;
    std::map<RelayRooms::PeerId, QWebSocket*> sockets_;
    RelayRooms::PeerId nextPeer_ = 1;
};

}  // namespace morlane::relay
