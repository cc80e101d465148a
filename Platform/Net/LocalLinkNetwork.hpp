#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Net/LinkProofSocket.hpp"
#include "Platform/Net/PathMonitor.hpp"
#include "Platform/Net/RouteProbe.hpp"

namespace morlane {

// What a one-hop link proof needs from the system: its socket, the system path monitor, a
// route probe towards the peer and the current IPv4 address of an interface. Tests substitute
// scripted paths, probes and sockets.
class LocalLinkNetwork {
public:
    virtual ~LocalLinkNetwork() = default;
    // Throws std::system_error with the failing call's errno.
    virtual std::unique_ptr<LinkProofSocket> openSocket(const std::string& interfaceName, std::uint32_t interfaceIndex,
                                                        const std::string& localAddress) = 0;
    virtual std::unique_ptr<PathMonitor> makePathMonitor() = 0;
    virtual std::shared_ptr<RouteProbe> makeRouteProbe(const std::string& address, std::uint16_t port) = 0;
    virtual std::optional<std::string> ipv4Address(const std::string& interfaceName) = 0;

    // The machine's own network (rtnetlink, getifaddrs, a real UDP socket).
    static std::shared_ptr<LocalLinkNetwork> system();
};

}  // namespace morlane
