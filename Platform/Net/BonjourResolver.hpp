#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morlane {

// Resolves one advertised service (name, type, domain) to an IPv4 address and port through
// the Avahi daemon. The handler runs once, on an Avahi thread, with nothing when the service
// cannot be resolved.
class BonjourResolver {
public:
    struct Endpoint {
        std::string address;
        std::uint16_t port = 0;
    };
    using Handler = std::function<void(std::optional<Endpoint>)>;

    BonjourResolver(std::string name, std::string type, std::string domain, Handler handler);
    ~BonjourResolver();
    BonjourResolver(const BonjourResolver&) = delete;
    BonjourResolver& operator=(const BonjourResolver&) = delete;

    // False when the Avahi daemon cannot be reached.
    bool start();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morlane
