#pragma once

#include <functional>
#include <memory>

#include "Foundation/Executor.hpp"
#include "Platform/Net/NetworkPath.hpp"

namespace morlane {

// Follows the system's whole network path. The handler runs on the executor given to start:
// once with the first reading and again each time the reading changes.
class PathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    virtual ~PathMonitor() = default;
    virtual void start(Executor& queue, Handler handler) = 0;
    // Stops delivery; no handler runs once cancel has returned on the monitor's executor.
    virtual void cancel() = 0;

    // The rtnetlink monitor of this machine.
    static std::unique_ptr<PathMonitor> makeSystem();
};

}  // namespace morlane
