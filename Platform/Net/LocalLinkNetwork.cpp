#include "Platform/Net/LocalLinkNetwork.hpp"

#include "Platform/Net/InterfaceAddresses.hpp"

namespace morlane {

namespace {

class SystemLocalLinkNetwork final : public LocalLinkNetwork {
public:
    std::unique_ptr<LinkProofSocket> openSocket(const std::string& interfaceName, std::uint32_t interfaceIndex,
                                                const std::string& localAddress) override {
        return LinkProofSocket::open(interfaceName, interfaceIndex, localAddress);
    }
    std::unique_ptr<PathMonitor> makePathMonitor() override { return PathMonitor::makeSystem(); }
    std::shared_ptr<RouteProbe> makeRouteProbe(const std::string& address, std::uint16_t port) override {
        return RouteProbe::makeSystem(address, port);
    }
    std::optional<std::string> ipv4Address(const std::string& interfaceName) override {
        return ipv4AddressOn(interfaceName);
    }
};

}  // namespace

std::shared_ptr<LocalLinkNetwork> LocalLinkNetwork::system() {
    static const auto network = std::make_shared<SystemLocalLinkNetwork>();
    return network;
}

}  // namespace morlane
