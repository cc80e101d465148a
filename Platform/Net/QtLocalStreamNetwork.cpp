#include "Platform/Net/QtLocalStreamNetwork.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include "Foundation/InlineExecutor.hpp"
#include "Foundation/Log.hpp"
#include "Platform/Net/BonjourAdvertiser.hpp"
#include "Platform/Net/BonjourResolver.hpp"
#include "Platform/Net/InterfaceAddresses.hpp"
#include "Platform/Net/RouteProbe.hpp"
#include "Platform/Net/StreamReadBuffer.hpp"

namespace morlane {

namespace {

const Log& streamLog() {
    static const Log log("localsignaling");
    return log;
}

// The thread every socket of the LAN transport lives on.
class NetworkThread {
public:
    static NetworkThread& shared() {
        static auto* thread = new NetworkThread();
        return *thread;
    }
    bool isCurrent() const { return QThread::currentThread() == thread_; }
    void post(std::function<void()> task) { QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection); }
    void sync(const std::function<void()>& task) {
        if (isCurrent()) {
            task();
        } else {
            QMetaObject::invokeMethod(context_, task, Qt::BlockingQueuedConnection);
        }
    }

private:
    NetworkThread() {
        thread_ = new QThread();
        thread_->setObjectName("morlane.local-signaling");
        context_ = new QObject();
        context_->moveToThread(thread_);
        thread_->start();
    }
    QThread* thread_;
    QObject* context_;
};

// The route probe's reports only hop to the transport, so they run where they arise.
InlineExecutor& inlineExecutor() {
    static InlineExecutor executor;
    return executor;
}

std::string plainAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4).toString().toStdString();
    return address.toString().toStdString();
}

class QtConnection final : public LocalStreamConnection, public std::enable_shared_from_this<QtConnection> {
public:
    // Made on the network thread. `socket` is connected already (host) or connecting (phone).
    explicit QtConnection(QTcpSocket* socket) : socket_(socket) { peer_ = plainAddress(socket->peerAddress()); }
    // Phone role: the socket is made once the service is resolved.
    explicit QtConnection(std::string serviceName) : serviceName_(std::move(serviceName)) {}
    ~QtConnection() override { cancel(); }

    void start(StateHandler onState, PathHandler onPath) override {
        auto self = shared_from_this();
        NetworkThread::shared().post([self, onState, onPath] {
            if (self->cancelled_) return;
            self->onState_ = onState;
            self->onPath_ = onPath;
            if (self->socket_ != nullptr) {
                self->wire();
                self->connected();
                self->takeBuffered();
            } else {
                self->resolveAndConnect();
            }
        });
    }

    void receive(std::size_t count, ReadHandler done) override {
        auto self = shared_from_this();
        NetworkThread::shared().post([self, count, done] {
            if (self->cancelled_) return;
            self->reads_.expect(count, done);
            self->satisfy();
        });
    }

    void send(Bytes bytes, WriteHandler done) override {
        auto self = shared_from_this();
        NetworkThread::shared().post([self, bytes = std::move(bytes), done] {
            if (self->cancelled_ || self->socket_ == nullptr) return;
            self->writes_.push_back({static_cast<qint64>(bytes.size()), done});
            if (self->socket_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size())) {
                self->failWrites();
            }
        });
    }

    void cancel() override {
        if (cancelled_.exchange(true)) return;
        NetworkThread::shared().sync([this] {
            if (probe_) probe_->cancel();
            probe_.reset();
            resolver_.reset();
            if (socket_ != nullptr) {
                QObject::disconnect(socket_, nullptr, nullptr, nullptr);
                socket_->abort();
                socket_->deleteLater();
                socket_ = nullptr;
            }
        });
    }

    std::string peerAddress() const override {
        std::lock_guard lock(peerMutex_);
        return peer_;
    }

private:
    void wire() {
        QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [this] {
            const QByteArray data = socket_->readAll();
            reads_.append(data.begin(), data.end());
            satisfy();
        });
        QObject::connect(socket_, &QTcpSocket::disconnected, socket_, [this] {
            reads_.end();
            satisfy();
            if (!everReady_ && onState_ && !cancelled_) onState_(State::failed);
        });
        QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) return;  // an end of stream
            reads_.fail();
            satisfy();
            failWrites();
            if (!everReady_ && onState_ && !cancelled_) onState_(State::failed);
        });
        QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_, [this](qint64 written) {
            while (written > 0 && !writes_.empty()) {
                auto& front = writes_.front();
                const qint64 used = std::min(written, front.remaining);
                front.remaining -= used;
                written -= used;
                if (front.remaining == 0) {
                    auto done = front.done;
                    writes_.pop_front();
                    if (!cancelled_) done(false);
                }
            }
        });
        QObject::connect(socket_, &QTcpSocket::connected, socket_, [this] { connected(); });
    }

    // An accepted socket is wired a turn of the network thread after the accept: whatever Qt
    // read meanwhile announced itself to nobody, and would wait for more bytes or the
    // admission time-out. Take it now, and the end of a stream that already ended.
    void takeBuffered() {
        if (socket_->bytesAvailable() > 0) {
            const QByteArray data = socket_->readAll();
            reads_.append(data.begin(), data.end());
        }
        if (socket_->state() == QAbstractSocket::UnconnectedState) {
            reads_.end();
            if (!everReady_ && onState_ && !cancelled_) onState_(State::failed);
        }
        satisfy();
    }

    void connected() {
        if (socket_->state() != QAbstractSocket::ConnectedState || everReady_) return;
        everReady_ = true;
        {
            std::lock_guard lock(peerMutex_);
            peer_ = plainAddress(socket_->peerAddress());
        }
        // The route back to the peer stands for the connection's path.
        if (auto address = QHostAddress(QString::fromStdString(peerAddress())); address.protocol() == QAbstractSocket::IPv4Protocol) {
            probe_ = RouteProbe::makeSystem(peerAddress(), socket_->peerPort());
            auto weak = weak_from_this();
            probe_->start(
                inlineExecutor(), [](RouteProbeState, const std::string&) {},
                [weak](const NetworkPath& path) {
                    auto self = weak.lock();
                    if (self && !self->cancelled_ && self->onPath_) self->onPath_(path);
                });
        }
        if (onState_ && !cancelled_) onState_(State::ready);
    }

    void resolveAndConnect() {
        auto weak = weak_from_this();
        resolver_ = std::make_unique<BonjourResolver>(
            serviceName_, QtLocalStreamNetwork::kServiceType, QtLocalStreamNetwork::kServiceDomain,
            [weak](std::optional<BonjourResolver::Endpoint> endpoint) {
                NetworkThread::shared().post([weak, endpoint] {
                    auto self = weak.lock();
                    if (!self || self->cancelled_ || self->socket_ != nullptr) return;
                    if (!endpoint) {
                        if (self->onState_) self->onState_(State::failed);
                        return;
                    }
                    self->socket_ = new QTcpSocket();
                    self->wire();
                    self->socket_->connectToHost(QString::fromStdString(endpoint->address), endpoint->port);
                });
            });
        if (!resolver_->start() && onState_) onState_(State::failed);
    }

    void satisfy() {
        if (!cancelled_) reads_.serve();
    }

    void failWrites() {
        auto writes = std::move(writes_);
        writes_.clear();
        for (auto& w : writes) {
            if (!cancelled_) w.done(true);
        }
    }

    struct PendingWrite {
        qint64 remaining;
        WriteHandler done;
    };

    QTcpSocket* socket_ = nullptr;
    std::string serviceName_;
    mutable std::mutex peerMutex_;
    std::string peer_;
    std::atomic<bool> cancelled_{false};
    bool everReady_ = false;
    StateHandler onState_;
    PathHandler onPath_;
    StreamReadBuffer reads_;
    std::deque<PendingWrite> writes_;
    std::shared_ptr<RouteProbe> probe_;
    std::unique_ptr<BonjourResolver> resolver_;
};

class QtListener final : public LocalStreamListener, public std::enable_shared_from_this<QtListener> {
public:
    explicit QtListener(std::string serviceName) : serviceName_(std::move(serviceName)) {}
    ~QtListener() override { cancel(); }

    // On the network thread.
    void open() {
        server_ = new QTcpServer();
        if (!server_->listen(QHostAddress::Any, 0)) {
            const std::string error = server_->errorString().toStdString();
            delete server_;
            server_ = nullptr;
            throw std::system_error(EADDRNOTAVAIL, std::generic_category(), error);
        }
    }

    void start(StateHandler onState, ConnectionHandler onConnection) override {
        auto self = shared_from_this();
        NetworkThread::shared().post([self, onState, onConnection] {
            if (self->cancelled_ || self->server_ == nullptr) return;
            QObject::connect(self->server_, &QTcpServer::newConnection, self->server_,
                             [raw = self.get(), onConnection] { raw->accept(onConnection); });
            self->advertiser_ = std::make_unique<BonjourAdvertiser>(
                self->serviceName_, QtLocalStreamNetwork::kServiceType, QtLocalStreamNetwork::kServiceDomain,
                self->server_->serverPort());
            if (!self->advertiser_->start()) streamLog().error("the service cannot be advertised");
            onState(State::ready);
        });
    }

    void cancel() override {
        if (cancelled_.exchange(true)) return;
        NetworkThread::shared().sync([this] {
            advertiser_.reset();
            if (server_ != nullptr) {
                server_->close();
                delete server_;
                server_ = nullptr;
            }
        });
    }

private:
    void accept(const ConnectionHandler& onConnection) {
        while (server_ != nullptr && server_->hasPendingConnections()) {
            QTcpSocket* socket = server_->nextPendingConnection();
            const auto arrival = interfaceHolding(plainAddress(socket->localAddress()));
            const bool physical = arrival && (arrival->type == InterfaceType::wifi ||
                                              arrival->type == InterfaceType::wiredEthernet);
            if (!physical) {
                streamLog().info("connection from {} refused: arrived on {}",
                                 {priv(plainAddress(socket->peerAddress())),
                                  pub(arrival ? arrival->name + ":" + interfaceTypeName(arrival->type) : "unknown")});
                socket->abort();
                socket->deleteLater();
                continue;
            }
            socket->setParent(nullptr);
            if (!cancelled_) onConnection(std::make_shared<QtConnection>(socket));
        }
    }

    std::string serviceName_;
    QTcpServer* server_ = nullptr;
    std::unique_ptr<BonjourAdvertiser> advertiser_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<LocalStreamListener> QtLocalStreamNetwork::listen(const std::string& serviceName) {
    auto listener = std::make_shared<QtListener>(serviceName);
    std::exception_ptr failure;
    NetworkThread::shared().sync([&] {
        try {
            listener->open();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return listener;
}

std::shared_ptr<LocalStreamConnection> QtLocalStreamNetwork::connect(const std::string& serviceName) {
    return std::make_shared<QtConnection>(serviceName);
}

std::shared_ptr<QtLocalStreamNetwork> QtLocalStreamNetwork::shared() {
    static const auto network = std::make_shared<QtLocalStreamNetwork>();
    return network;
}

}  // namespace morlane
