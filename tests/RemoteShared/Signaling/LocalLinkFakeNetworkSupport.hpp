#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Net/LocalLinkNetwork.hpp"

namespace morlane::test {

// Scripted paths, route probes and sockets for link-proof tests. The fakes keep their state in
// shared records so a test can still look at them after the proof dropped the objects.
struct FakeMonitorState {
    Executor* queue = nullptr;
    PathMonitor::Handler handler;
    bool cancelled = false;
    void deliver(const NetworkPath& path);
};

struct FakeProbeState {
    std::string address;
    std::uint16_t port = 0;
    Executor* queue = nullptr;
    RouteProbe::StateHandler onState;
    RouteProbe::PathHandler onPath;
    std::optional<NetworkPath> current;
    bool cancelled = false;
    void state(RouteProbeState s);
    void path(const NetworkPath& p);
};

struct FakeSocketState {
    struct Sent {
        std::string text;
        std::string address;
        std::uint16_t port;
    };
    std::uint16_t port = 50000;
    std::vector<Sent> sent;
    int sendError = 0;
    Executor* queue = nullptr;
    LinkProofSocket::Screen screen;
    LinkProofSocket::Reader reader;
    bool closed = false;
    void inject(ReceivedDatagram datagram);
};

class FakeLocalLinkNetwork final : public LocalLinkNetwork {
public:
    std::unique_ptr<LinkProofSocket> openSocket(const std::string& interfaceName, std::uint32_t interfaceIndex,
                                                const std::string& localAddress) override;
    std::unique_ptr<PathMonitor> makePathMonitor() override;
    std::shared_ptr<RouteProbe> makeRouteProbe(const std::string& address, std::uint16_t port) override;
    std::optional<std::string> ipv4Address(const std::string& interfaceName) override;

    std::map<std::string, std::string> addresses;
    int openError = 0;  // errno for a failing socket setup
    // Paths the next monitors deliver as soon as they start.
    std::vector<NetworkPath> initialPaths;
    std::vector<std::shared_ptr<FakeMonitorState>> monitors;
    std::vector<std::shared_ptr<FakeProbeState>> probes;
    std::shared_ptr<FakeSocketState> socket;
};

NetworkPath pathOver(std::vector<NetworkInterface> interfaces, bool satisfied = true);

}  // namespace morlane::test
