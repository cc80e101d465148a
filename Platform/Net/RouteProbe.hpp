#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Platform/Net/NetworkPath.hpp"

namespace morlane {

// The states of a route probe, in the words the proof's diagnostics use.
enum class RouteProbeState { setup, waiting, preparing, ready, failed, cancelled };
const char* routeProbeStateWord(RouteProbeState state);

// A connection-less look at how the system would reach one UDP destination: it never sends.
// It becomes ready once the kernel has a route to the destination and reports the path of that
// route (the interface the traffic would leave on) as it changes.
class RouteProbe {
public:
    using StateHandler = std::function<void(RouteProbeState, const std::string& description)>;
    using PathHandler = std::function<void(const NetworkPath&)>;
    virtual ~RouteProbe() = default;
    virtual void start(Executor& queue, StateHandler onState, PathHandler onPath) = 0;
    // The path of the route as last seen; nullopt before the first lookup.
    virtual std::optional<NetworkPath> currentPath() const = 0;
    virtual void cancel() = 0;

    // A probe over rtnetlink route lookups towards the IPv4 address and port.
    static std::shared_ptr<RouteProbe> makeSystem(const std::string& address, std::uint16_t port);
};

}  // namespace morlane
