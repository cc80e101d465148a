/*
 * Supplies the counterparts that signalling tests talk to over loopback: certificates made with
 * openssl, an HTTPS server, a WebSocket service and a relay subprocess. The in-process servers
 * live on the thread that made them and receive nothing unless Qt events are processed there;
 * pumpUntil and pumpFor do that and also give a ManualExecutor its turn. Signal handlers record
 * incoming traffic in public vectors, which the test reads back. Set-up steps that are found to
 * fail throw std::runtime_error, so a test stops early with a reason.
 */
#include "SignalingTestSupport.hpp"

#include <cstdlib>
#include <stdexcept>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include "Foundation/ManualExecutor.hpp"

namespace MORLANE_FILE_NAMESPACE {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

QByteArray readFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
    return file.readAll();
}

// Expects ca.pem and ca.key in the folder already. The extensions go into a file of their own
// because x509 -req is given them through -extfile, not through the request. The doubled backslash
// reaches the shell's printf as one, and printf makes the line breaks.
void makeServerCertificate(const std::string& folder, const std::string& name, const std::string& subjectAltName) {
    const std::string cd = "cd '" + folder + "' && ";
    run(cd + "printf 'subjectAltName=" + subjectAltName +
        "\\nbasicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' > " + name +
        ".ext");
    run(cd + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj '/CN=" + name + "' 2>/dev/null");
    run(cd + "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
        ".pem -extfile " + name + ".ext 2>/dev/null");
}

}  // namespace

namespace morlane::testsupport {

QCoreApplication& qtApp() {
    // QCoreApplication keeps references to argc and argv, so they are static and last as long as
    // the application, which is not deleted here.
    static int argc = 1;
    static char name[] = "signaling-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                               : new QCoreApplication(argc, argv);
    return *app;
}

bool pumpUntil(const std::function<bool()>& done, ManualExecutor* executor, std::chrono::milliseconds guard) {
    qtApp();
    QDeadlineTimer deadline(guard.count());
    while (true) {
        // Executor first, then the condition, then the deadline: work finished in the last round
        // still counts, and done is asked at least once even with a guard of 0.
        if (executor) executor->runUntilIdle();
        if (done()) return true;
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
}

void pumpFor(std::chrono::milliseconds span, ManualExecutor* executor) {
    qtApp();
    QDeadlineTimer deadline(span.count());
    while (!deadline.hasExpired()) {
        if (executor) executor->runUntilIdle();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
}

// Built by the lambda on the first call. If that throws, the static stays unset and the next call
// tries again in the same folder.
const TestCertificates& TestCertificates::shared() {
    using MORLANE_FILE_NAMESPACE::makeServerCertificate;
    using MORLANE_FILE_NAMESPACE::readFile;
    using MORLANE_FILE_NAMESPACE::run;
    static const TestCertificates certificates = [] {
        // Static so that the files last until the process ends; a plain local would delete them on
        // leaving the lambda, while path() still hands out names in the folder.
        static QTemporaryDir dir;
        if (!dir.isValid()) throw std::runtime_error("no temporary folder");
        TestCertificates c;
        c.folder = dir.path().toStdString();
        run("cd '" + c.folder +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj '/CN=Signalling Test CA' -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
        makeServerCertificate(c.folder, "localhost", "DNS:localhost,IP:127.0.0.1");
        // Signed by the same authority but for another name, so a client that trusts the CA and
        // connects to localhost meets a name mismatch, not an unknown issuer.
        makeServerCertificate(c.folder, "otherhost", "DNS:otherhost.example");
        c.ca = QSslCertificate(readFile(c.path("ca.pem")), QSsl::Pem);
        c.localhost = QSslCertificate(readFile(c.path("localhost.pem")), QSsl::Pem);
        c.localhostKey = QSslKey(readFile(c.path("localhost.key")), QSsl::Ec, QSsl::Pem);
        c.otherHost = QSslCertificate(readFile(c.path("otherhost.pem")), QSsl::Pem);
        c.otherHostKey = QSslKey(readFile(c.path("otherhost.key")), QSsl::Ec, QSsl::Pem);
        // Qt's constructors answer unreadable PEM data with a null object, not an exception, so a
        // bad file would otherwise show up only later as a failed handshake.
        if (c.ca.isNull() || c.localhost.isNull() || c.localhostKey.isNull() || c.otherHost.isNull() ||
            c.otherHostKey.isNull()) {
            throw std::runtime_error("test certificates did not load");
        }
        return c;
    }();
    return certificates;
}

TestHttpsServer::TestHttpsServer(const QSslCertificate& certificate, const QSslKey& key)
    : server_(std::make_unique<QSslServer>()) {
    qtApp();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(tls);
    if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");

    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* plain = server_->nextPendingConnection()) {
            auto* socket = static_cast<QSslSocket*>(plain);
            // State of one connection, shared by the two handlers below: a request can arrive in
            // several pieces, and answered tells the disconnect handler whether a whole one was
            // read.
            auto buffer = std::make_shared<QByteArray>();
            auto answered = std::make_shared<bool>(false);
            QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer, answered] {
                buffer->append(socket->readAll());
                const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                if (headEnd < 0 || *answered) return;
                const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
                Request request;
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.path = first.value(1);
                qsizetype length = 0;
                for (const QByteArray& line : lines.mid(1)) {
                    const qsizetype colon = line.indexOf(':');
                    const QByteArray name = line.left(colon).trimmed().toLower();
                    const QByteArray value = line.mid(colon + 1).trimmed();
                    if (name == "content-length") length = value.toLongLong();
                    if (name == "content-type") request.contentType = value;
                }
                // With the head ending at 40 and a Content-Length of 5, 40 + 4 + 5 = 49 bytes must
                // be there; until then each readyRead parses the buffer again from the start.
                // Without a length the body counts as empty.
                if (buffer->size() < headEnd + 4 + length) return;
                request.body = buffer->mid(headEnd + 4, length);
                *answered = true;
                requests.push_back(request);
                // The request is recorded before respond runs, so respond can already find it in
                // requests. With no respond set, the answer is the default 204.
                const Response response = respond ? respond(request) : Response{};
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " " + response.reason + "\r\n";
                for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
                out += response.body;
                socket->write(out);
                // Closes only after the pending bytes are written; a connection carries one
                // request.
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket, answered] {
                if (!*answered) ++abandonedConnections;
                socket->deleteLater();
            });
        }
    });
}

TestHttpsServer::~TestHttpsServer() = default;

quint16 TestHttpsServer::port() const { return server_->serverPort(); }

// The probe gives the port back on return, so another process may take it before the caller does.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free port");
    return probe.serverPort();
}

}  // namespace morlane::testsupport

#include <QWebSocket>
#include <QWebSocketServer>

namespace morlane::testsupport {

FakeSignalService::FakeSignalService()
    : server_(std::make_unique<QWebSocketServer>(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)) {
    setUp();
}

FakeSignalService::FakeSignalService(const QSslCertificate& certificate, const QSslKey& key)
    : server_(std::make_unique<QWebSocketServer>(QStringLiteral("fake"), QWebSocketServer::SecureMode)),
      secure_(true) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(tls);
    setUp();
}

void FakeSignalService::setUp() {
    qtApp();
    server_->setMaxPendingConnections(64);
    if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = server_->nextPendingConnection()) {
            socket->setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
            socket->setMaxAllowedIncomingFrameSize(4 * 1024 * 1024);
            auto connection = std::make_unique<Connection>();
            connection->socket = socket;
            // The handlers keep this raw pointer. The Connection is on the heap, so it stays in
            // place when the vector grows, and a closed one is kept so that its texts and close
            // code can still be read.
            Connection* raw = connection.get();
            connections.push_back(std::move(connection));
            QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                             [raw](const QString& text) { raw->texts.push_back(text.toUtf8()); });
            QObject::connect(socket, &QWebSocket::disconnected, this, [raw] {
                raw->closed = true;
                raw->closeCode = raw->socket->closeCode();
            });
        }
    });
}

// The handlers come off first, because abort() can emit disconnected. The sockets are deleted
// before server_, their parent; a deleted child leaves its parent's list, so none is deleted
// twice.
FakeSignalService::~FakeSignalService() {
    for (auto& connection : connections) {
        QObject::disconnect(connection->socket, nullptr, this, nullptr);
        connection->socket->abort();
        delete connection->socket;
    }
}

quint16 FakeSignalService::port() const { return server_->serverPort(); }

std::string FakeSignalService::url(const std::string& host) const {
    return std::string(secure_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/signal";
}

// SIZE_MAX picks the newest connection, which must exist; any other index goes through at(), which
// throws when it is out of range.
void FakeSignalService::sendText(const QByteArray& text, std::size_t connection) {
    Connection& target = connection == SIZE_MAX ? last() : *connections.at(connection);
    target.socket->sendTextMessage(QString::fromUtf8(text));
}

}  // namespace morlane::testsupport

#include <signal.h>

#include <QProcess>
#include <QUrl>

namespace morlane::testsupport {

RelayProcess::RelayProcess(const std::vector<std::string>& extraArguments, quint16 port)
    : process_(std::make_unique<QProcess>()) {
    qtApp();
    // Port 0: the relay takes a free port itself and names it in its first line.
    QStringList arguments = {"--listen", QString("127.0.0.1:%1").arg(port)};
    for (const auto& argument : extraArguments) arguments << QString::fromStdString(argument);
    process_->setProgram(QString(MORLANE_BINARY_DIR) + "/tools/relay/morlane-relay");
    process_->setArguments(arguments);
    process_->start();
    if (!process_->waitForStarted(10000)) throw std::runtime_error("morlane-relay did not start");
    // Also stops when the process ends early, so a relay that cannot start reports its error
    // output without waiting out the 20 s guard. canReadLine asks for a full line, so a
    // half-written address is not taken.
    const bool ready = pumpUntil([this] { return process_->canReadLine() || process_->state() == QProcess::NotRunning; });
    if (!ready || !process_->canReadLine()) {
        throw std::runtime_error("morlane-relay is not listening: " + process_->readAllStandardError().toStdString());
    }
    const QString line = QString::fromUtf8(process_->readLine()).trimmed();
    // The address is the last space-separated word of the line; the trimming above keeps the line
    // break out of it.
    url_ = line.section(' ', -1).toStdString();
    port_ = static_cast<quint16>(QUrl(QString::fromStdString(url_)).port());
    if (port_ == 0) throw std::runtime_error("morlane-relay named no port: " + url_);
}

RelayProcess::~RelayProcess() {
    // Once the process has ended, processId() is 0, and a signal sent to 0 would reach the test's
    // own process group; the state check avoids that here.
    if (process_->state() != QProcess::NotRunning) {
        resume();
        process_->kill();
        process_->waitForFinished(5000);
    }
}

std::string RelayProcess::httpBase() const {
    const std::string scheme = url_.rfind("wss://", 0) == 0 ? "https" : "http";
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void RelayProcess::pause() { ::kill(static_cast<pid_t>(process_->processId()), SIGSTOP); }

void RelayProcess::resume() { ::kill(static_cast<pid_t>(process_->processId()), SIGCONT); }

void RelayProcess::kill() {
    resume();
    process_->kill();
    process_->waitForFinished(5000);
}

// Takes the output out of the buffer, so a second call returns only what came since.
std::string RelayProcess::standardError() { return process_->readAllStandardError().toStdString(); }

}  // namespace morlane::testsupport
