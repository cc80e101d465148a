#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Net/NetworkSnapshot.hpp"

namespace morlane {

// Follows the kernel's links, addresses and routes over one rtnetlink socket. start() opens the
// socket in the caller's network namespace and starts a reader thread, which dumps the tables,
// reports the first snapshot, then reports a new snapshot after each batch of kernel events
// that changed it. The handler runs on the reader thread.
class RtnetlinkMonitor {
public:
    using Handler = std::function<void(const NetworkSnapshot&)>;

    explicit RtnetlinkMonitor(Handler handler);
    ~RtnetlinkMonitor();
    RtnetlinkMonitor(const RtnetlinkMonitor&) = delete;
    RtnetlinkMonitor& operator=(const RtnetlinkMonitor&) = delete;

    // Throws std::system_error when the socket cannot be opened.
    void start();
    // Stops the reader thread and closes the socket; must not be called from the handler.
    void stop();

    // Asks the kernel which link it would send to the IPv4 address on (one RTM_GETROUTE
    // request); nullopt when there is no route or the address is not IPv4.
    static std::optional<std::uint32_t> lookupRoute(const std::string& ipv4);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morlane
