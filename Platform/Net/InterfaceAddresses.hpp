#pragma once

#include <optional>

#include "Platform/Net/NetworkPath.hpp"
#include <string>
#include <vector>

namespace morlane {

// The machine's interface addresses, read afresh from getifaddrs on every call.
struct InterfaceAddress {
    std::string name;
    std::string address;  // numeric host text; IPv6 link-local addresses carry "%zone"
    bool operator==(const InterfaceAddress&) const = default;
};

// Every IPv4 and IPv6 address of every interface, in the system's order (loopback, down and
// point-to-point interfaces included). Empty when the list cannot be read.
std::vector<InterfaceAddress> interfaceAddresses();

// The first IPv4 address of the named interface as a dotted quad, or nullopt.
std::optional<std::string> ipv4AddressOn(const std::string& interfaceName);

// The type of the interface that holds a local address (IPv4, IPv6 or IPv4-mapped IPv6), or
// nullopt when no interface holds it.
std::optional<NetworkInterface> interfaceHolding(const std::string& address);

}  // namespace morlane
