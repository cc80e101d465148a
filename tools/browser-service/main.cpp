// morlane-browser-service: a development private browser service for local runs and tests.
//
//   morlane-browser-service [--listen ADDRESS:PORT] [--page FILE]
//
// Listens on a loopback address (default 127.0.0.1:8788; port 0 = any free port) and prints one
// line "morlane-browser-service listening on http://ADDRESS:PORT" once it accepts connections.
// GET / serves the browser page. Two WebSocket endpoints carry text messages between the page
// and the host, unchanged and in order:
//   /page  the browser page; refused unless its Origin is this service's own origin, so a web
//          page elsewhere cannot reach it. A new page replaces the previous one.
//   /host  the host; refused when an Origin is present (browsers always send one). A new host
//          replaces the previous one.
// Every message over 262144 bytes closes its connection. The service is trusted with nothing:
// the host and the page authenticate each other end to end (docs/browser-access.md).

#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "Foundation/Text.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/relay/RelayHttp.hpp"

using morlane::relay::RelayHttp;

namespace {

// Used for both limits that upgraded() sets on a WebSocket.
constexpr qint64 kMessageLimit = 262144;
// Time a new connection has to send a complete request before accepted() aborts it.
constexpr int kHeadTimeoutMs = 10000;

// Builds the whole reply as one string. An empty type leaves out the Content-Type line, as the
// error replies do, and Content-Length counts the bytes of the body. "Connection: close" matches
// answer(), which ends the connection after one reply.
std::string response(int status, const char* reason, const std::string& type, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
    return out;
}

// Takes connections on server_ and reads each request itself, then either answers it as plain HTTP
// or passes the raw socket to upgrader_, from which it comes back to upgraded() as a WebSocket.
// Two slots hold the current page and the current host, and text from one is sent to the other.
// Everything runs on the Qt event loop, so the slots need no lock.
class BrowserService : public QObject {
public:
    BrowserService(QHostAddress address, quint16 port, QByteArray page)
        : address_(address), port_(port), page_(std::move(page)),
          upgrader_(QStringLiteral("morlane-browser-service"), QWebSocketServer::NonSecureMode) {
        // Both loops take connections until the queue gives null, so one signal may stand for
        // several waiting sockets.
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) accepted(socket);
        });
        QObject::connect(&upgrader_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = upgrader_.nextPendingConnection()) upgraded(socket);
        });
    }

    // Sets error only when it returns false.
    bool listen(QString& error) {
        if (!server_.listen(address_, port_)) {
            error = server_.errorString();
            return false;
        }
        return true;
    }
    // Reads the port from server_ and not from port_, so that with port 0 it gives the port the
    // system chose. Call it after listen() has succeeded, since there is no port before that.
    QString origin() const { return QString("http://%1:%2").arg(address_.toString()).arg(server_.serverPort()); }

private:
    void accepted(QTcpSocket* socket) {
        // The socket is the timer's context, so the timer goes away with it. "handedOver" marks a
        // socket that answer() or the upgrade now looks after; without this check a working
        // WebSocket would be aborted ten seconds after it connected.
        QTimer::singleShot(kHeadTimeoutMs, socket, [socket] {
            if (!socket->property("handedOver").toBool()) socket->abort();
        });
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
        // Frees a socket whose peer left before its request was handled. After the handover its
        // deletion is arranged elsewhere.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket] {
            if (!socket->property("handedOver").toBool()) socket->deleteLater();
        });
    }

    void answer(QTcpSocket* socket, const std::string& text) {
        socket->setProperty("handedOver", true);
        // Bytes that arrive after this point must not reach readHead() and be taken for a second
        // request.
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        // Closing a TCP socket with unread input can reset the connection and lose the reply on
        // its way, so the input is emptied first.
        socket->readAll();
        socket->write(QByteArray::fromStdString(text));
        // Closes once the written bytes have gone out, not at once.
        socket->disconnectFromHost();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void readHead(QTcpSocket* socket) {
        if (socket->property("handedOver").toBool()) return;
        // Peeking leaves the bytes in the socket. An incomplete request is parsed again from its
        // start at the next readyRead, and upgrader_ can still read the handshake for itself.
        const QByteArray peeked = socket->peek(RelayHttp::maximumHeadBytes + RelayHttp::maximumBodyBytes + 4);
        RelayHttp::Request request;
        switch (RelayHttp::parse(std::string_view(peeked.constData(), static_cast<std::size_t>(peeked.size())), request)) {
            case RelayHttp::Parse::incomplete: return;
            case RelayHttp::Parse::invalid: answer(socket, response(400, "Bad Request", "", "")); return;
            case RelayHttp::Parse::tooLarge: answer(socket, response(413, "Payload Too Large", "", "")); return;
            case RelayHttp::Parse::complete: break;
        }
        const auto originHeader = request.headers.find("origin");
        if (RelayHttp::isUpgrade(request)) {
            const bool page = request.path == "/page";
            const bool host = request.path == "/host";
            const bool allowed = (page && originHeader != request.headers.end() &&
                                  originHeader->second == origin().toStdString()) ||
                                 (host && originHeader == request.headers.end());
            if (!page && !host) return answer(socket, response(404, "Not Found", "", ""));
            if (!allowed) return answer(socket, response(403, "Forbidden", "", ""));
            // The flag must be set before the handover so that the head timeout spares the socket.
            // The two disconnects then remove readHead() and the early cleanup, leaving upgrader_
            // alone to read the socket.
            socket->setProperty("handedOver", true);
            socket->setProperty("role", page ? "page" : "host");
            QObject::disconnect(socket, nullptr, this, nullptr);
            QObject::disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
            pendingRole_ = page ? "page" : "host";
            upgrader_.handleConnection(socket);
            return;
        }
        if (request.method == "GET" && request.path == "/") {
            return answer(socket, response(200, "OK", "text/html; charset=utf-8", page_.toStdString()));
        }
        answer(socket, response(404, "Not Found", "", ""));
    }

    void upgraded(QWebSocket* socket) {
        // The frame limit does not cover a split message: two frames of 200000 bytes each pass it,
        // but the message of 400000 bytes goes over the message limit.
        socket->setMaxAllowedIncomingMessageSize(kMessageLimit);
        socket->setMaxAllowedIncomingFrameSize(kMessageLimit);
        const bool page = pendingRole_ == "page";
        QPointer<QWebSocket>& slot = page ? page_socket_ : host_;
        // The old socket is closed before the slot changes hands, and its messages are dropped
        // from then on by the check in the handler below.
        if (slot) slot->close(QWebSocketProtocol::CloseCodePolicyViolated, "replaced");
        slot = socket;
        QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket, page](const QString& text) {
            QPointer<QWebSocket>& other = page ? host_ : page_socket_;
            // A replaced socket may still deliver text while it closes; it no longer fills its
            // slot, so that text is dropped. Text is also dropped, not queued, while the other
            // side is absent.
            if ((page ? page_socket_ : host_) != socket) return;
            if (other) other->sendTextMessage(text);
        });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [socket] {
            socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported);
        });
        // Deleting the socket also clears the QPointer slot that still points to it.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    }

    QHostAddress address_;
    quint16 port_;
    QByteArray page_;
    QTcpServer server_;
    // Does not listen on a port of its own; it gets its sockets from readHead() through
    // handleConnection().
    QWebSocketServer upgrader_;
    std::string pendingRole_;
    QPointer<QWebSocket> page_socket_;
    QPointer<QWebSocket> host_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const morlane::devtool::CommandLine line({
        .command = "morlane-browser-service",
        .summary = "A development private browser service on the loopback address. Prints\n"
                   "  \"morlane-browser-service listening on http://ADDRESS:PORT\" once it accepts connections.",
        .options =
            {
                {"--listen", "ADDRESS:PORT", "a loopback address and port (default 127.0.0.1:8788; 0 = any free port)"},
                {"--page", "FILE", "the browser page served at / (default: the bundled page)"},
            },
    });
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int status = 0;
    const auto parsed = line.parse(arguments, std::cout, std::cerr, status);
    if (!parsed) return status;

    QHostAddress address(QHostAddress::LocalHost);
    quint16 port = 8788;
    if (auto listen = parsed->value("--listen")) {
        const auto colon = listen->rfind(':');
        bool ok = colon != std::string::npos;
        int number = ok ? QString::fromStdString(listen->substr(colon + 1)).toInt(&ok) : 0;
        if (ok) ok = address.setAddress(QString::fromStdString(listen->substr(0, colon)));
        if (!ok || number < 0 || number > 65535 || !address.isLoopback()) {
            return line.usageError(std::cerr, "--listen must be a loopback ADDRESS:PORT");
        }
        port = static_cast<quint16>(number);
    }
    // The page is read once, here, so a changed file is served only after a restart.
    QFile file(QString::fromStdString(parsed->value("--page").value_or(MORLANE_BROWSER_PAGE)));
    if (!file.open(QIODevice::ReadOnly)) return line.failure(std::cerr, "cannot read the browser page");

    BrowserService service(address, port, file.readAll());
    QString error;
    if (!service.listen(error)) return line.failure(std::cerr, error.toStdString());
    // Printed after listen(), when origin() knows the real port, and flushed so that a waiting
    // script sees it at once.
    std::cout << "morlane-browser-service listening on " << service.origin().toStdString() << std::endl;
    return app.exec();
}
