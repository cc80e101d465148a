#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Executor.hpp"
#include "Platform/Net/NetworkPath.hpp"
#include "Platform/Net/PathMonitor.hpp"

namespace morlane {

// What of a path counts as a change for signalling.
struct NetworkPathSignature {
    bool satisfied = false;
    std::vector<std::string> interfaces;  // "name:type", in the path's order
    bool expensive = false;
    bool constrained = false;
    bool ipv4 = false;
    bool ipv6 = false;

    bool operator==(const NetworkPathSignature&) const = default;
    static NetworkPathSignature from(const NetworkPath& path);
};

// What of a path matters for the weak or costly link hint.
struct NetworkLinkReading {
    enum class Quality { unknown, minimal, moderate, good };
    Quality quality = Quality::unknown;
    bool ultraConstrained = false;
    bool expensive = false;
    bool wifi = false;
    bool cellular = false;

    bool operator==(const NetworkLinkReading&) const = default;
    static NetworkLinkReading from(const NetworkPath& path);
};

struct NetworkLinkHint {
    enum class Kind { weakWiFi, cellularOrExpensive, veryConstrained };
    Kind kind = Kind::weakWiFi;
    std::string title;
    std::string detail;
    std::string nextStep;
    bool cellular = false;
    bool metered = false;

    bool operator==(const NetworkLinkHint&) const = default;
    static std::string_view rawValue(Kind kind);
    // The hint for a reading, or nothing when none applies.
    static std::optional<NetworkLinkHint> forReading(const std::optional<NetworkLinkReading>& reading);
};

// Follows the network path and tells its owner, on the main executor, that the path changed
// (onChange, never for the first path) and that the link hint changed (onLinkChange).
// Owned through a shared_ptr: path updates reach it only while it exists. On Linux the path
// comes from the rtnetlink monitor, whose links carry no quality or constraint readings, so
// the readings stay "unknown" and only cellular links yield a hint.
class NetworkPathWatcher : public std::enable_shared_from_this<NetworkPathWatcher> {
public:
    using MonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;

    explicit NetworkPathWatcher(Executor& main, MonitorFactory makeMonitor = PathMonitor::makeSystem);
    ~NetworkPathWatcher();

    // Starts the monitor on the "com.tavrel.morlane.network-path" queue; later calls do nothing.
    void start();
    std::optional<NetworkLinkHint> linkHint() const { return NetworkLinkHint::forReading(linkReading_); }

    // Main executor.
    void observe(const NetworkPathSignature& signature);
    void observeLink(const NetworkLinkReading& reading);

    std::function<void()> onChange;
    std::function<void(const std::optional<NetworkLinkHint>&)> onLinkChange;

    bool started() const { return monitor_ != nullptr; }

private:
    Executor& main_;
    MonitorFactory makeMonitor_;
    std::unique_ptr<Executor> queue_;
    std::unique_ptr<PathMonitor> monitor_;
    std::optional<NetworkPathSignature> last_;
    std::optional<NetworkLinkReading> linkReading_;
};

}  // namespace morlane
