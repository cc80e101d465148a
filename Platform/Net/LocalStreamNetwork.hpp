#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Platform/Net/NetworkPath.hpp"

namespace morlane {

// One TCP connection of the LAN signalling transport. Handlers may run on any thread; the
// transport moves every event to its main executor.
class LocalStreamConnection {
public:
    enum class State { ready, failed, cancelled };
    using StateHandler = std::function<void(State)>;
    // The path the connection runs over, reported when it changes.
    using PathHandler = std::function<void(const NetworkPath&)>;
    // The bytes read, whether the stream reported its end, whether the read failed.
    using ReadHandler = std::function<void(Bytes bytes, bool complete, bool failed)>;
    using WriteHandler = std::function<void(bool failed)>;

    virtual ~LocalStreamConnection() = default;
    virtual void start(StateHandler onState, PathHandler onPath) = 0;
    // Reads exactly `count` bytes (fewer only when the stream ends or fails).
    virtual void receive(std::size_t count, ReadHandler done) = 0;
    // Writes one whole frame.
    virtual void send(Bytes bytes, WriteHandler done) = 0;
    // Closes the connection; no handler runs afterwards.
    virtual void cancel() = 0;
    // The peer's address, for logs (written as a private argument).
    virtual std::string peerAddress() const = 0;
};

// The host's listener: plain TCP on a port the system chooses, advertised over mDNS as
// "_morlane._tcp" in "local." under a service name, without TXT entries. Connections that
// arrive over loopback, tunnels (tun, tap, WireGuard, PPP, ...) or mobile links are refused
// before they are handed out.
class LocalStreamListener {
public:
    enum class State { ready, failed };
    using StateHandler = std::function<void(State)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<LocalStreamConnection>)>;
    virtual ~LocalStreamListener() = default;
    virtual void start(StateHandler onState, ConnectionHandler onConnection) = 0;
    virtual void cancel() = 0;
};

class LocalStreamNetwork {
public:
    virtual ~LocalStreamNetwork() = default;
    // Throws std::system_error when the listener cannot be created.
    virtual std::shared_ptr<LocalStreamListener> listen(const std::string& serviceName) = 0;
    // The phone role: a connection to the advertised service of that name.
    virtual std::shared_ptr<LocalStreamConnection> connect(const std::string& serviceName) = 0;
};

}  // namespace morlane
