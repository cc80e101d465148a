#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Net/InterfaceAddresses.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalPathClassifier.hpp"

namespace morlane {

// The kind of link a session's media leaves the machine on.
enum class MacNetworkLink { wifi, wired, other };

std::string_view rawValue(MacNetworkLink link);
// Exactly "wifi", "wired" or "other" (case-sensitive).
std::optional<MacNetworkLink> macNetworkLinkFromRaw(std::string_view raw);

struct MacNetworkLinkResolver {
    // The machine's IPv4 and IPv6 interface addresses, read afresh.
    static std::vector<InterfaceAddress> interfaceAddresses();
    // Trimmed of spaces and tabs, lowercased, without surrounding brackets or a "%zone".
    static std::string normalized(std::string_view address);
    // The link of a selected "host" candidate: the interface holding its address, typed by the
    // path's interface list. Nothing for any other candidate type or an unknown address.
    static std::optional<MacNetworkLink> resolve(const std::optional<std::string>& localAddress,
                                                 const std::optional<std::string>& candidateType,
                                                 const std::vector<InterfaceAddress>& addresses,
                                                 const std::vector<LocalPathInterface>& interfaces);
};

}  // namespace morlane
