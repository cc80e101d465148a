#pragma once

#include <memory>
#include <string>

#include "Platform/Net/LocalStreamNetwork.hpp"

namespace morlane {

// The LAN signalling network over Qt's TCP classes, on a thread of its own
// ("morlane.local-signaling"), with the listener advertised through Avahi. Accepted
// connections are refused at once unless they arrived on a Wi-Fi or wired interface. After
// start, each connection reports the path of the kernel's route back to its peer.
class QtLocalStreamNetwork final : public LocalStreamNetwork {
public:
    static constexpr const char* kServiceType = "_morlane._tcp";
    static constexpr const char* kServiceDomain = "local";

    std::shared_ptr<LocalStreamListener> listen(const std::string& serviceName) override;
    // Resolves the service through Avahi, then connects to the first address it gives.
    std::shared_ptr<LocalStreamConnection> connect(const std::string& serviceName) override;

    static std::shared_ptr<QtLocalStreamNetwork> shared();
};

}  // namespace morlane
