#include "Platform/Net/RouteProbe.hpp"

#include <atomic>
#include <mutex>

#include "Platform/Net/RtnetlinkMonitor.hpp"

namespace morlane {

const char* routeProbeStateWord(RouteProbeState state) {
    switch (state) {
    case RouteProbeState::setup: return "setup";
    case RouteProbeState::waiting: return "waiting";
    case RouteProbeState::preparing: return "preparing";
    case RouteProbeState::ready: return "ready";
    case RouteProbeState::failed: return "failed";
    case RouteProbeState::cancelled: return "cancelled";
    }
    return "unknown";
}

namespace {

// Looks the destination up in the kernel's routing table after every change of links,
// addresses or routes. The probe goes preparing -> ready once a route over a running link
// exists, and waits while there is none; after it is ready, each change of the route's path
// is reported through the path handler.
class SystemRouteProbe final : public RouteProbe {
public:
    // The kernel chooses routes by destination address; the port takes no part in the lookup.
    SystemRouteProbe(std::string address, std::uint16_t) : address_(std::move(address)) {}
    ~SystemRouteProbe() override {
        if (monitor_) monitor_->stop();
    }

    void start(Executor& queue, StateHandler onState, PathHandler onPath) override {
        if (monitor_) return;
        auto cancelled = cancelled_;
        queue.post([onState, cancelled] {
            if (!cancelled->load()) onState(RouteProbeState::preparing, "preparing");
        });
        monitor_ = std::make_unique<RtnetlinkMonitor>([this, &queue, onState, onPath, cancelled](const NetworkSnapshot& snapshot) {
            const auto oif = RtnetlinkMonitor::lookupRoute(address_);
            NetworkPath path = oif ? routePath(snapshot, *oif) : NetworkPath{};
            std::optional<RouteProbeState> state;
            bool pathChanged = false;
            {
                std::lock_guard lock(mutex_);
                pathChanged = !current_ || !(*current_ == path);
                current_ = path;
                if (path.satisfied() && !ready_) {
                    ready_ = true;
                    state = RouteProbeState::ready;
                } else if (!path.satisfied() && !ready_ && !waiting_) {
                    waiting_ = true;
                    state = RouteProbeState::waiting;
                }
            }
            if (pathChanged) {
                queue.post([onPath, cancelled, path] {
                    if (!cancelled->load()) onPath(path);
                });
            }
            if (state) {
                const RouteProbeState s = *state;
                const std::string description =
                    s == RouteProbeState::waiting ? "waiting(No network route)" : routeProbeStateWord(s);
                queue.post([onState, cancelled, s, description] {
                    if (!cancelled->load()) onState(s, description);
                });
            }
        });
        try {
            monitor_->start();
        } catch (const std::exception&) {
            queue.post([onState, cancelled] {
                if (!cancelled->load()) onState(RouteProbeState::failed, "failed");
            });
        }
    }

    std::optional<NetworkPath> currentPath() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void cancel() override {
        cancelled_->store(true);
        if (monitor_) monitor_->stop();
    }

private:
    std::string address_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<RtnetlinkMonitor> monitor_;
    mutable std::mutex mutex_;
    std::optional<NetworkPath> current_;
    bool ready_ = false;
    bool waiting_ = false;
};

}  // namespace

std::shared_ptr<RouteProbe> RouteProbe::makeSystem(const std::string& address, std::uint16_t port) {
    return std::make_shared<SystemRouteProbe>(address, port);
}

}  // namespace morlane
