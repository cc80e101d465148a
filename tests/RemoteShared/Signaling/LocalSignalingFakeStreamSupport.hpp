#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Net/LocalStreamNetwork.hpp"
#include "Platform/Net/StreamReadBuffer.hpp"

namespace morlane::test {

// One end of an in-memory byte stream. What one end sends arrives at the other end's reads.
class FakeStreamEnd final : public LocalStreamConnection, public std::enable_shared_from_this<FakeStreamEnd> {
public:
    explicit FakeStreamEnd(std::string peerAddress) : peerAddress_(std::move(peerAddress)) {}

    void start(StateHandler onState, PathHandler onPath) override;
    void receive(std::size_t count, ReadHandler done) override;
    void send(Bytes bytes, WriteHandler done) override;
    void cancel() override;
    std::string peerAddress() const override { return peerAddress_; }

    // For tests that play one end themselves.
    void deliver(const Bytes& bytes);         // bytes arrive at this end
    void endStream();                         // the other side closed
    void reportPath(const NetworkPath& path);  // a path change of this connection
    void completeHeldWrites();
    Bytes takeSent();                          // everything this end sent so far

    std::weak_ptr<FakeStreamEnd> other;
    bool cancelled = false;
    bool started = false;
    bool holdWrites = false;  // writes stay outstanding until completeHeldWrites()

private:
    void satisfy();
    std::string peerAddress_;
    StateHandler onState_;
    PathHandler onPath_;
    StreamReadBuffer reads_;
    std::vector<WriteHandler> held_;
    Bytes sent_;
};

class FakeStreamListener final : public LocalStreamListener {
public:
    void start(StateHandler onState, ConnectionHandler onConnection) override {
        onState_ = std::move(onState);
        onConnection_ = std::move(onConnection);
    }
    void cancel() override { cancelled = true; }
    void reportState(State state) {
        if (!cancelled && onState_) onState_(state);
    }
    void offer(std::shared_ptr<LocalStreamConnection> connection) {
        if (!cancelled && onConnection_) onConnection_(std::move(connection));
    }
    bool cancelled = false;

private:
    StateHandler onState_;
    ConnectionHandler onConnection_;
};

class FakeStreamNetwork final : public LocalStreamNetwork {
public:
    std::shared_ptr<LocalStreamListener> listen(const std::string& serviceName) override;
    std::shared_ptr<LocalStreamConnection> connect(const std::string& serviceName) override;

    // A connection to the host's listener whose far end the test plays; returns the test's end.
    std::shared_ptr<FakeStreamEnd> rawConnect(const std::string& serviceName, const std::string& fromAddress);

    std::map<std::string, std::shared_ptr<FakeStreamListener>> listeners;
    std::vector<std::shared_ptr<FakeStreamEnd>> hostEnds;
    std::string phoneAddress = "192.168.1.20";
};

}  // namespace morlane::test
