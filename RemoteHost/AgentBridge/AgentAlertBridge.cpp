/*
 * Runs a small HTTP listener on the loopback address, on its own thread, through which programs of
 * the same user report that an agent needs them. Starting it reuses or makes a bearer token, binds
 * a free port and writes both to a discovery file for clients to read. A connection passes an
 * owner check, then its bytes are parsed, and the request is judged by headers, token and path. An
 * alert goes to the handler, whose reply is posted back to the thread and becomes the HTTP answer.
 * Listener, token and counters belong to that thread, so calls from outside hop onto it and wait.
 */
#include "RemoteHost/AgentBridge/AgentAlertBridge.hpp"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Foundation/Clock.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"
#include "Platform/Net/LoopbackSocketOwner.hpp"
#include "RemoteHost/AgentBridge/AgentBridgeHTTP.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {

using AgentBridgeHTTP::Status;

namespace {

constexpr int kMaxRefusing = 32;
constexpr std::chrono::milliseconds kRefusalLinger{2000};
constexpr std::chrono::seconds kRefusalLogInterval{10};

const Log& bridgeLog() {
    static const Log instance("agent-bridge");
    return instance;
}

// The form a stored token must have to be used again: 64 digits, which is 32 bytes in hex.
// Upper-case digits do not pass.
bool isLowerHex64(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string freshToken() {
    try {
        Bytes bytes = SecureRandom::bytes();
        bytes.resize(32);
        return hexEncode(bytes);
    } catch (const RemoteError&) {
        // A bearer token is a secret: without random bytes there is no token, and no bridge.
        throw std::runtime_error("No random bytes are available for the agent token.");
    }
}

// State of one connection, shared by the socket's signal handlers, the deadline timer and the
// handler's reply. It can outlive the socket, which is why `socket` is set to null when the socket
// is destroyed.
struct Exchange {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    // Set when an answer has been given or the peer is gone; after that no answer is written.
    bool finished = false;
    // Set once the alert is with the handler: no more input is parsed, and the read deadline no
    // longer applies.
    bool handling = false;
    bool sameUser = false;
};

}  // namespace

Json AgentAlertBridge::Discovery::toJson() const {
    Json j;
    j["version"] = version;
    j["port"] = port;
    j["token"] = token;
    j["pid"] = pid;
    j["startedAt"] = startedAt;
    return j;
}

// Reads the fields that toJson() writes, so the names must stay the same in both. start() catches
// what a malformed file throws and takes only the token from the result.
AgentAlertBridge::Discovery AgentAlertBridge::Discovery::fromJson(const Json& json) {
    const JsonObject o(json, "discovery");
    Discovery d;
    d.version = o.get<std::int64_t>("version");
    d.port = o.get<std::int64_t>("port");
    d.token = o.get<std::string>("token");
    d.pid = o.get<std::int32_t>("pid");
    d.startedAt = o.get<std::int64_t>("startedAt");
    return d;
}

// A disposition not named in the switch is answered with 200. The raw value goes into the JSON
// text unescaped, so it must not contain quotes or backslashes.
std::pair<int, std::string> AgentAlertBridge::answerFor(AgentAlertDisposition disposition) {
    int status = 200;
    switch (disposition) {
        case AgentAlertDisposition::rateLimited: status = 429; break;
        case AgentAlertDisposition::noPhone:
        case AgentAlertDisposition::pushUnavailable: status = 202; break;
        case AgentAlertDisposition::disabled: status = 503; break;
        default: break;
    }
    return {status, R"({"state":")" + std::string(rawValue(disposition)) + R"("})"};
}

// Held by a shared_ptr so that a reply still in the handler's hands can refer to it weakly and
// find out that the bridge is gone.
struct AgentAlertBridge::Core : std::enable_shared_from_this<Core> {
    std::filesystem::path directory;
    double readDeadline = 3;
    Handler handler;

    QThread thread;
    QObject* context = nullptr;  // lives on the thread; parent of the listener
    std::mutex postMutex;        // guards posting to `context` from other threads

    // On the thread only:
    QTcpServer* server = nullptr;
    std::string token;
    std::uint16_t port = 0;
    int openConnections = 0;
    int refusingConnections = 0;
    std::uint64_t refusalsUnlogged = 0;
    std::optional<std::chrono::steady_clock::time_point> lastRefusalLine;

    // Runs `f` on the bridge thread and waits for it, so `f` may capture the caller's locals by
    // reference. An exception is carried over and thrown again in the caller, because it must not
    // escape into Qt's event loop. Calling this on the bridge thread itself would deadlock; the
    // handler runs there, so it must not call start(), stop(), rotateToken(), token() or port()
    // directly.
    template <class F>
    void blocking(F&& f) {
        std::exception_ptr error;
        QMetaObject::invokeMethod(
            context,
            [&] {
                try {
                    f();
                } catch (...) {
                    error = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (error) std::rethrow_exception(error);
    }

    // Queues the task and returns at once. The lock is held over both the test and the posting, so
    // the destructor cannot delete `context` between them; once `context` is null the task is
    // dropped.
    void post(std::function<void()> task) {
        std::lock_guard lock(postMutex);
        if (context != nullptr) QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    }

    // Publishes the current token with the given port, so `token` must be set before the call.
    // Port 0 stands for no listener.
    void writeDiscovery(std::uint16_t atPort) {
        Discovery d;
        d.port = atPort;
        d.token = token;
        d.pid = static_cast<std::int32_t>(::getpid());
        d.startedAt = static_cast<std::int64_t>(std::time(nullptr));
        const auto file = directory / kDiscoveryName;
        paths::writeFileAtomically(file, d.toJson().dump(), paths::kPrivateFileMode);
        // The file holds the token, so failing to set its private mode counts as failing to write
        // it.
        if (::chmod(file.c_str(), paths::kPrivateFileMode) != 0)
            throw std::runtime_error("The discovery file could not be protected.");
    }

    void stopOnThread() {
        // Remembered before the pointer is cleared: a stop with no listener leaves the discovery
        // file untouched.
        const bool wasListening = server != nullptr;
        if (server != nullptr) {
            server->close();
            server->deleteLater();
            server = nullptr;
        }
        port = 0;
        if (wasListening) {
            // The write is best effort. stop() also runs in the destructor, where an escaping
            // exception would end the process. The token stays in the file, so a later start() can
            // take it up again.
            try {
                writeDiscovery(0);
            } catch (const std::exception&) {
            }
        }
    }

    void accept(QTcpSocket* socket) {
        if (socket->peerAddress() != QHostAddress(QHostAddress::LocalHost)) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Whose connection it is decides before it takes one of the owner's slots: another
        // local user, token or not, never holds one.
        const auto owner = loopbackSocketOwner(socket->peerPort(), socket->localPort());
        // An owner that cannot be determined is treated like another user.
        if (!owner || *owner != ::getuid()) return refuseStranger(socket, owner);
        if (openConnections >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Paired with the decrement on `destroyed` below. Each way a connection can end leads to
        // the socket's destruction, so the slot is given back exactly once.
        ++openConnections;
        socket->setParent(context);  // a connection outlives a stopped listener
        auto exchange = std::make_shared<Exchange>();
        exchange->socket = socket;
        exchange->sameUser = true;
        // Limits what Qt buffers for this socket; the rest waits in the kernel. Input that arrives
        // while an alert is with the handler therefore does not pile up in memory.
        socket->setReadBufferSize(static_cast<qint64>(kReadChunk));

        // The receiver is `context`, not the socket, which is already being torn down when this
        // signal comes. With the pointer cleared, a late reply finds nothing to write to.
        QObject::connect(socket, &QObject::destroyed, context, [this, exchange] {
            exchange->finished = true;
            exchange->socket = nullptr;
            --openConnections;
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket] { socket->deleteLater(); });
        // A peer that leaves or fails before its answer gets none; an alert already with the
        // handler is still handled.
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [exchange](auto) { exchange->finished = true; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, exchange] { read(exchange); });
        // The deadline runs from acceptance and covers the whole request, so sending a byte now
        // and then does not extend it; 3 seconds become 3000 ms. The timer is tied to the socket
        // and goes with it.
        QTimer::singleShot(static_cast<int>(readDeadline * 1000), Qt::PreciseTimer, socket, [this, exchange] {
            if (!exchange->finished && !exchange->handling) finish(exchange, Status::requestTimeout, "{}");
        });
        // Bytes may have arrived before readyRead was connected, and no further signal need come
        // for them.
        read(exchange);
    }

    // Another user's connection gets its 401 at once and is closed: the answer, then the end of
    // our side, what it sends read and dropped until it closes or a short deadline passes. These
    // have their own small budget; past it a connection is reset without a byte.
    void refuseStranger(QTcpSocket* socket, std::optional<unsigned> owner) {
        // Counted before the budget is tested, so connections that are reset at once appear in the
        // log's count too.
        noteRefusal(owner);
        if (refusingConnections >= kMaxRefusing) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++refusingConnections;
        socket->setParent(context);
        QObject::connect(socket, &QObject::destroyed, context, [this] { --refusingConnections; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket] { socket->deleteLater(); });
        // Several of these paths may fire for one socket; Qt deletes an object once however often
        // deleteLater() is called.
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket](auto) { socket->deleteLater(); });
        QTimer::singleShot(kRefusalLinger, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        const std::string bytes = AgentBridgeHTTP::response(Status::unauthorized, R"({"error":"unauthorized"})");
        socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
        // The shutdown below goes past Qt straight to the descriptor, so the answer must have left
        // Qt's own write buffer first.
        socket->flush();
        ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
        // Drops what had already arrived. Closing a TCP socket with unread input can send a reset,
        // which may cost the peer the answer.
        socket->readAll();
    }

    // One line per ten seconds at most, with the count of refusals it stands for.
    void noteRefusal(std::optional<unsigned> owner) {
        ++refusalsUnlogged;
        const auto now = std::chrono::steady_clock::now();
        // Refusals at 0, 3 and 12 seconds give two lines: the first at 0 with a count of 1, the
        // second at 12 with a count of 2. Those held back stay uncounted in the log until a later
        // refusal comes after the interval.
        if (lastRefusalLine && now - *lastRefusalLine < kRefusalLogInterval) return;
        lastRefusalLine = now;
        bridgeLog().notice("Agent alerts refused {} connection(s) from another local user (latest uid {})",
                           {pub(std::to_string(refusalsUnlogged)), pub(owner ? std::to_string(*owner) : "unknown")});
        refusalsUnlogged = 0;
    }

    // Adds one chunk at a time and parses the whole buffer again from its start. A verdict that is
    // neither a request nor a status means more bytes are needed, so the loop goes on or waits for
    // the next readyRead. The first request ends the loop, so a connection carries one exchange.
    void read(const std::shared_ptr<Exchange>& exchange) {
        if (exchange->finished || exchange->socket == nullptr) return;
        while (exchange->socket->bytesAvailable() > 0 && !exchange->finished && !exchange->handling) {
            exchange->buffer += exchange->socket->read(static_cast<qint64>(kReadChunk));
            const auto* data = reinterpret_cast<const std::uint8_t*>(exchange->buffer.constData());
            auto verdict = AgentBridgeHTTP::parse(ByteView(data, static_cast<std::size_t>(exchange->buffer.size())));
            if (auto* request = std::get_if<AgentBridgeHTTP::Request>(&verdict)) {
                route(exchange, *request);
            } else if (auto* refusal = std::get_if<Status>(&verdict)) {
                finish(exchange, *refusal, "{}");
            }
        }
    }

    // The deadline, a refusal and a late reply all end here, and the first one wins.
    // disconnectFromHost() sends the pending bytes before it closes, and `disconnected` then
    // deletes the socket.
    void finish(const std::shared_ptr<Exchange>& exchange, Status status, std::string_view json) {
        if (exchange->finished) return;
        exchange->finished = true;
        if (exchange->socket == nullptr) return;
        const std::string bytes = AgentBridgeHTTP::response(status, json);
        exchange->socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
        exchange->socket->disconnectFromHost();
    }

    // The order of the tests decides the answer. Browser-like requests and foreign hosts get 403
    // whatever token they carry, and a wrong token gets 401 for every path, known or not. Only
    // with the right token does a POST to the health path give 405 and an unknown path 404.
    void route(const std::shared_ptr<Exchange>& exchange, const AgentBridgeHTTP::Request& request) {
        auto header = [&](const char* name) -> std::optional<std::string> {
            auto it = request.headers.find(name);
            if (it == request.headers.end()) return std::nullopt;
            return it->second;
        };
        if (AgentBridgeGuard::looksLikeBrowser(request.headers) ||
            !AgentBridgeGuard::hostIsLocal(header("host"), port)) {
            return finish(exchange, Status::forbidden, R"({"error":"forbidden"})");
        }
        const bool tokenOk = AgentBridgeGuard::isAuthorized(header("authorization"), token);
        if (!tokenOk || !exchange->sameUser) return finish(exchange, Status::unauthorized, R"({"error":"unauthorized"})");
        const bool health = request.path == "/agent/v1/health", event = request.path == "/agent/v1/event";
        if (health && request.method == "GET") return finish(exchange, Status::ok, R"({"ok":true})");
        if (event && request.method == "POST") return intake(exchange, request);
        if (health || event) return finish(exchange, Status::methodNotAllowed, R"({"error":"method_not_allowed"})");
        finish(exchange, Status::notFound, R"({"error":"not_found"})");
    }

    void intake(const std::shared_ptr<Exchange>& exchange, const AgentBridgeHTTP::Request& request) {
        std::string type = request.headers.contains("content-type") ? request.headers.at("content-type") : "";
        // Media types ignore case, and only the beginning is compared, so "Application/JSON;
        // charset=utf-8" is accepted.
        for (auto& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!type.starts_with("application/json"))
            return finish(exchange, Status::unsupportedMediaType, R"({"error":"unsupported_media_type"})");

        constexpr const char* invalidBody = R"({"error":"invalid_body"})";
        std::string word;
        std::optional<std::string> kind, sessionHash;
        // Whatever is thrown while parsing or reading fields becomes one 400 answer and does not
        // reach the event loop.
        try {
            const Json body = Json::parse(request.body.begin(), request.body.end());
            const JsonObject o(body);
            word = o.get<std::string>("type");
            if (auto agent = o.optionalObject("agent")) {
                kind = agent->optional<std::string>("kind");
                sessionHash = agent->optional<std::string>("sessionHash");
            }
        } catch (const std::exception&) {
            return finish(exchange, Status::badRequest, invalidBody);
        }
        // The form is tested before the meaning: a malformed word gets 400, while a well-formed
        // one other than needs_user gets 200 and is dropped without reaching the handler.
        if (!AgentAlertFrame::isWord(word)) return finish(exchange, Status::badRequest, invalidBody);
        if (word != "needs_user") return finish(exchange, Status::ok, R"({"state":"ignored"})");
        // A missing hash is replaced by a fixed one, but a hash that is present and malformed is
        // refused.
        const std::string hash = sessionHash.value_or("00000000");
        if (!AgentAlert::isSessionHash(hash))
            return finish(exchange, Status::badRequest, R"({"error":"invalid_session"})");

        AgentAlert alert;
        alert.id = AgentAlert::makeID();
        // An unknown or missing kind does not refuse the alert; it is passed on as `other`.
        alert.kind = kind ? fromRaw<AgentKind>(*kind).value_or(AgentKind::other) : AgentKind::other;
        alert.event = AgentAlertEvent::needsUser;
        alert.sessionHash = hash;
        alert.raisedAt = Clock::system().wallDate();

        // From here only the reply or the peer's leaving ends the exchange. The handler must
        // therefore call the reply in the end, or the connection keeps its slot for as long as the
        // peer stays.
        exchange->handling = true;
        std::weak_ptr<Core> weak = weak_from_this();
        // The handler may keep the reply beyond the bridge's life; it then does nothing. Holding
        // `exchange` is harmless after the socket is gone, as finish() tests for that.
        Reply reply = [weak, exchange](AgentAlertDisposition disposition) {
            auto core = weak.lock();
            if (!core) return;
            // A bare pointer is enough inside the task: the destructor deletes `context`, and with
            // it the chance for a queued task to run, before it lets go of the Core.
            core->post([core = core.get(), exchange, disposition] {
                const auto [status, body] = answerFor(disposition);
                // The result is dereferenced untested, so statusFromCode() has to know each code
                // answerFor() gives: 200, 202, 429 and 503.
                core->finish(exchange, *AgentBridgeHTTP::statusFromCode(status), body);
            });
        };
        // Runs on the bridge thread, so other connections wait until the handler returns. The
        // reply itself may be called later and from another thread.
        handler(std::move(alert), std::move(reply));
    }
};

// The thread and its event loop run from here on, but nothing listens until start(). `context` has
// no parent, which moveToThread() requires.
AgentAlertBridge::AgentAlertBridge(std::filesystem::path directory, double readDeadline, Handler handler)
    : core_(std::make_shared<Core>()) {
    core_->directory = std::move(directory);
    core_->readDeadline = readDeadline;
    core_->handler = std::move(handler);
    core_->thread.setObjectName("agent-bridge");
    core_->context = new QObject;
    core_->context->moveToThread(&core_->thread);
    core_->thread.start();
}

AgentAlertBridge::~AgentAlertBridge() {
    stop();
    QObject* context = core_->context;
    {
        // Waits for a post() in progress; later ones see null and queue nothing to the object
        // about to be deleted.
        std::lock_guard lock(core_->postMutex);
        core_->context = nullptr;
    }
    // Delete the listener, the sockets and the context on their own thread, then end it.
    QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    // Only now, since the blocking deletion above needs the event loop still running.
    core_->thread.quit();
    core_->thread.wait();
}

// Returns the bound port or throws StartError, also for failures on the bridge thread, which
// blocking() carries back. Calling it while already listening replaces the listener.
std::uint16_t AgentAlertBridge::start() {
    Core& c = *core_;
    try {
        paths::ensureFolder(c.directory, paths::kPrivateFolderMode);
    } catch (const std::exception& e) {
        throw StartError(StartError::Kind::storage, e.what());
    }
    std::string token;
    const auto discovery = c.directory / kDiscoveryName;
    paths::sweepStaleTemporaries(discovery);
    const auto read = paths::readOwnFile(discovery, 64 * 1024);
    if (read.ok()) {
        // A file that does not parse, or whose token has the wrong form, leaves `token` empty; a
        // fresh one is then made and the file is written anew.
        try {
            const auto d = Discovery::fromJson(Json::parse(read.contents));
            if (isLowerHex64(d.token)) token = d.token;
        } catch (const std::exception&) {
        }
    } else if (read.refusal != paths::OwnFileRefusal::missing && read.refusal != paths::OwnFileRefusal::unreadable) {
        const auto aside = paths::setAside(discovery);
        bridgeLog().error("the agent discovery file is {}; {}",
                          {pub(std::string(paths::describe(read.refusal))),
                           pub(aside ? "kept aside as " + aside->filename().string() : std::string("left in place"))});
    }
    if (token.empty()) {
        try {
            token = freshToken();
        } catch (const std::exception& e) {
            throw StartError(StartError::Kind::storage, e.what());
        }
    }
    std::uint16_t port = 0;
    c.blocking([&] {
        // The new listener is opened before the old one is touched, so a failed listen leaves the
        // earlier one serving with its token. Port 0 lets the system choose a free port.
        auto* server = new QTcpServer(c.context);
        server->setMaxPendingConnections(kMaxConnections * 4);
        if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
            // Copied out first, because the text comes from the object deleted on the next line.
            const std::string text = server->errorString().toStdString();
            delete server;
            throw StartError(StartError::Kind::listener, text);
        }
        if (server->serverPort() == 0) {
            delete server;
            throw StartError(StartError::Kind::listener, "no port assigned");
        }
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        QObject::connect(server, &QTcpServer::newConnection, c.context, [&c, server] {
            while (QTcpSocket* socket = server->nextPendingConnection()) c.accept(socket);
        });
        if (c.server != nullptr) {
            c.server->close();
            c.server->deleteLater();
        }
        // Set before writeDiscovery(), which reads the token from here. The file is written only
        // once the port is bound; if that fails, the listener is closed again, since clients could
        // not learn where it is.
        c.server = server;
        c.token = token;
        c.port = port = server->serverPort();
        try {
            c.writeDiscovery(port);
        } catch (const std::exception& e) {
            c.stopOnThread();
            throw StartError(StartError::Kind::storage, e.what());
        }
    });
    return port;
}

// Waits until the listener is closed. Connections already accepted may still finish, and a second
// call changes nothing.
void AgentAlertBridge::stop() {
    core_->blocking([this] { core_->stopOnThread(); });
}

// The random bytes are drawn first, so a failure there leaves the old token in force. Requests
// routed after the switch need the new one. While stopped, the file gets the new token with port
// 0, and the next start() takes it from there.
std::string AgentAlertBridge::rotateToken() {
    const std::string fresh = freshToken();
    core_->blocking([&] {
        core_->token = fresh;
        core_->writeDiscovery(core_->port);
    });
    return fresh;
}

std::string AgentAlertBridge::token() const {
    std::string t;
    core_->blocking([&] { t = core_->token; });
    return t;
}

// Gives 0 before the first start and after a stop.
std::uint16_t AgentAlertBridge::port() const {
    std::uint16_t p = 0;
    core_->blocking([&] { p = core_->port; });
    return p;
}

}  // namespace morlane
