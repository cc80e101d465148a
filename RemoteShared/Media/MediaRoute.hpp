#pragma once

#include <optional>
#include <string>

namespace morlane {

// The route vocabulary over candidate types ("host", "srflx", "prflx", "relay"). Pure.
namespace MediaRoute {
// "Relay", "Direct" or "Route pending".
std::string classify(bool selected, const std::optional<std::string>& local, const std::optional<std::string>& remote);
// "relay", "lan", "p2p" or none.
std::optional<std::string> detail(bool selected, const std::optional<std::string>& local,
                                  const std::optional<std::string>& remote);
// "local/remote adapter=A network=N", every value outside its known words written "unknown".
std::string publicPairSummary(const std::optional<std::string>& local, const std::optional<std::string>& remote,
                              const std::optional<std::string>& adapter, const std::optional<std::string>& network);
}  // namespace MediaRoute

// The candidate filter of a proven one-hop local link. Pure.
namespace LocalMediaRoute {
// True only for a host candidate line whose connection address equals `address` exactly.
bool allows(const std::string& candidate, const std::string& address);
}  // namespace LocalMediaRoute

}  // namespace morlane
