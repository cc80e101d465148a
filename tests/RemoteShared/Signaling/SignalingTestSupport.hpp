#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QCoreApplication;
class QSslServer;

namespace morlane {
class ManualExecutor;
}

namespace morlane::testsupport {

// The process's Qt application (created on first use, on the calling thread).
QCoreApplication& qtApp();

// Runs Qt events (and the manual executor's due tasks, when given) until `done` holds or the
// guard time passes; returns whether `done` held. The guard only stops a broken test.
bool pumpUntil(const std::function<bool()>& done, ManualExecutor* executor = nullptr,
               std::chrono::milliseconds guard = std::chrono::seconds(20));
// Runs Qt events for a short while (lets stray traffic arrive before a negative check).
void pumpFor(std::chrono::milliseconds span, ManualExecutor* executor = nullptr);

// A throwaway certificate authority and two server certificates it signed, made with
// openssl(1) in a temporary folder: one for "localhost" (and 127.0.0.1), one for another
// host name. Made once per process.
struct TestCertificates {
    std::string folder;
    QSslCertificate ca;
    QSslCertificate localhost;
    QSslKey localhostKey;
    QSslCertificate otherHost;
    QSslKey otherHostKey;

    std::string path(const std::string& name) const { return folder + "/" + name; }
    static const TestCertificates& shared();
};

// A minimal HTTPS/1.1 server on 127.0.0.1: answers each request with what `respond` gives and
// records every request it read in full.
class TestHttpsServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QByteArray contentType;
        QByteArray body;
    };
    struct Response {
        int status = 204;
        QByteArray reason = "No Content";
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
    };

    TestHttpsServer(const QSslCertificate& certificate, const QSslKey& key);
    ~TestHttpsServer() override;

    quint16 port() const;
    std::function<Response(const Request&)> respond;
    std::vector<Request> requests;
    // Connections that ended before a whole request was read (for example a refused handshake).
    int abandonedConnections = 0;

private:
    std::unique_ptr<QSslServer> server_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
quint16 freeLoopbackPort();

}  // namespace morlane::testsupport

class QWebSocket;
class QWebSocketServer;

namespace morlane::testsupport {

// An in-process stand-in for the signalling service on 127.0.0.1 ("ws", or "wss" with the
// given certificate): records what each connection sent and how it closed, and lets a test
// send anything back.
class FakeSignalService : public QObject {
public:
    struct Connection {
        QWebSocket* socket = nullptr;
        std::vector<QByteArray> texts;
        bool closed = false;
        int closeCode = -1;
    };

    FakeSignalService();
    FakeSignalService(const QSslCertificate& certificate, const QSslKey& key);
    ~FakeSignalService() override;

    quint16 port() const;
    std::string url(const std::string& host = "127.0.0.1") const;

    std::vector<std::unique_ptr<Connection>> connections;
    Connection& last() { return *connections.back(); }
    void sendText(const QByteArray& text, std::size_t connection = SIZE_MAX);

private:
    void setUp();
    std::unique_ptr<QWebSocketServer> server_;
    bool secure_ = false;
};

}  // namespace morlane::testsupport

class QProcess;

namespace morlane::testsupport {

// morlane-relay run as a subprocess on 127.0.0.1, on a free port it picks itself.
class RelayProcess {
public:
    // `port` 0 takes any free port.
    explicit RelayProcess(const std::vector<std::string>& extraArguments = {}, quint16 port = 0);
    ~RelayProcess();

    const std::string& signalUrl() const { return url_; }  // "ws://127.0.0.1:PORT/signal" (or wss)
    quint16 port() const { return port_; }
    std::string httpBase() const;  // "http://127.0.0.1:PORT" (or https)
    void pause();   // SIGSTOP: the relay falls silent
    void resume();  // SIGCONT
    void kill();
    std::string standardError();

private:
    std::unique_ptr<QProcess> process_;
    std::string url_;
    quint16 port_ = 0;
};

}  // namespace morlane::testsupport
