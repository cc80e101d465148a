#include "Platform/Net/InterfaceAddresses.hpp"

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

namespace morlane {

namespace {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string validUtf8(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok) {
            out.append(text + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, 1025> host{};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        result.push_back({entry->ifa_name, validUtf8(host.data())});
    }
    freeifaddrs(list);
    return result;
}

std::optional<std::string> ipv4AddressOn(const std::string& interfaceName) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (interfaceName != entry->ifa_name) continue;
        char text[16] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) result = text;
        break;
    }
    freeifaddrs(list);
    return result;
}

std::optional<NetworkInterface> interfaceHolding(const std::string& address) {
    std::string wanted = address;
    if (wanted.rfind("::ffff:", 0) == 0 && wanted.find('.') != std::string::npos) wanted = wanted.substr(7);
    if (auto percent = wanted.find('%'); percent != std::string::npos) wanted.resize(percent);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<NetworkInterface> result;
    for (ifaddrs* entry = list; entry != nullptr && !result; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, 1025> host{};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        std::string text = host.data();
        if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
        if (text != wanted) continue;
        InterfaceFacts facts;
        facts.name = entry->ifa_name;
        facts.index = if_nametoindex(entry->ifa_name);
        facts.loopbackFlag = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        facts.pointToPointFlag = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        std::ifstream typeFile("/sys/class/net/" + facts.name + "/type");
        unsigned type = ARPHRD_NONE;
        if (typeFile >> type) facts.hardwareType = static_cast<std::uint16_t>(type);
        addSysfsFacts(facts);
        result = NetworkInterface{facts.name, facts.index, classifyInterface(facts)};
    }
    freeifaddrs(list);
    return result;
}

}  // namespace morlane
