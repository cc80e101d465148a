/*
 * Reads the system's address list on each call and keeps nothing in between. forEachAddress turns
 * each address into text and gives it to a visitor, whose result says whether to go on:
 * interfaceAddresses collects them all, while the two lookups stop at their first match.
 * interfaceHolding also gathers facts about the link from its flags and sysfs and leaves the type
 * to classifyInterface.
 */
#include "Platform/Net/InterfaceAddresses.hpp"

#include "Foundation/Text.hpp"
#include "Platform/Net/InterfaceTypeResolver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <net/if.h>
#include <net/if_arp.h>

#include <array>
#include <fstream>
#include <cstring>
#include <memory>

namespace morlane {

namespace {

// Calls `visit(entry, host)` for each IPv4 and IPv6 address of the machine's interfaces, with
// the address as numeric text, until `visit` returns false.
template <class Visit>
void forEachAddress(Visit visit) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    // Frees the list on every way out, including an exception thrown by a visitor.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address can still be listed, with a null ifa_addr.
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, 1025> host{};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // NI_NUMERICHOST keeps this from asking a name server. An address that cannot be formatted
        // is skipped.
        if (getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (!visit(*entry, std::string(host.data()))) break;
    }
}

}  // namespace

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> result;
    forEachAddress([&](const ifaddrs& entry, const std::string& host) {
        result.push_back({entry.ifa_name, text::repairingUtf8(host)});
        return true;
    });
    return result;
}

std::optional<std::string> ipv4AddressOn(const std::string& interfaceName) {
    std::optional<std::string> result;
    forEachAddress([&](const ifaddrs& entry, std::string host) {
        if (entry.ifa_addr->sa_family != AF_INET || interfaceName != entry.ifa_name) return true;
        result = std::move(host);
        return false;
    });
    return result;
}

std::optional<NetworkInterface> interfaceHolding(const std::string& address) {
    std::string wanted = address;
    if (wanted.rfind("::ffff:", 0) == 0 && wanted.find('.') != std::string::npos) wanted = wanted.substr(7);
    if (auto percent = wanted.find('%'); percent != std::string::npos) wanted.resize(percent);
    std::optional<NetworkInterface> result;
    forEachAddress([&](const ifaddrs& entry, std::string text) {
        // The zone is cut on both sides, so "fe80::1" finds an entry listed as "fe80::1%eth0".
        if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
        if (text != wanted) return true;
        InterfaceFacts facts;
        facts.name = entry.ifa_name;
        facts.index = if_nametoindex(entry.ifa_name);
        facts.loopbackFlag = (entry.ifa_flags & IFF_LOOPBACK) != 0;
        facts.pointToPointFlag = (entry.ifa_flags & IFF_POINTOPOINT) != 0;
        std::ifstream typeFile("/sys/class/net/" + facts.name + "/type");
        unsigned type = ARPHRD_NONE;
        // When the read fails, hardwareType stays 0, a value that none of classifyInterface's
        // tests match.
        if (typeFile >> type) facts.hardwareType = static_cast<std::uint16_t>(type);
        // Needs the name and index set above, as it compares the index with sysfs. `kind` stays
        // empty here, so the type rests on the flags, the hardware type and sysfs.
        addSysfsFacts(facts);
        result = NetworkInterface{facts.name, facts.index, classifyInterface(facts)};
        return false;
    });
    return result;
}

}  // namespace morlane
