/*
 * Works out which kind of interface a local candidate address sits on, and converts that kind to
 * and from its text form. Resolving is a two-step lookup: the address gives an interface name
 * through the address list, and that name gives a type through the path's interface list.
 */
#include "RemoteShared/Signaling/MacNetworkLink.hpp"

namespace morlane {

std::string_view rawValue(MacNetworkLink link) {
    switch (link) {
    case MacNetworkLink::wifi: return "wifi";
    case MacNetworkLink::wired: return "wired";
    case MacNetworkLink::other: return "other";
    }
    return "other";
}

std::optional<MacNetworkLink> macNetworkLinkFromRaw(std::string_view raw) {
    if (raw == "wifi") return MacNetworkLink::wifi;
    if (raw == "wired") return MacNetworkLink::wired;
    if (raw == "other") return MacNetworkLink::other;
    return std::nullopt;
}

std::vector<InterfaceAddress> MacNetworkLinkResolver::interfaceAddresses() { return morlane::interfaceAddresses(); }

std::string MacNetworkLinkResolver::normalized(std::string_view address) {
    std::size_t begin = 0;
    std::size_t end = address.size();
    while (begin < end && (address[begin] == ' ' || address[begin] == '\t')) ++begin;
    while (end > begin && (address[end - 1] == ' ' || address[end - 1] == '\t')) --end;
    std::string out(address.substr(begin, end - begin));
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Brackets come off before the zone is cut, so "[FE80::1%en0]" becomes "fe80::1%en0" and then
    // "fe80::1".
    if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
    if (auto percent = out.find('%'); percent != std::string::npos) out.resize(percent);
    return out;
}

std::optional<MacNetworkLink> MacNetworkLinkResolver::resolve(const std::optional<std::string>& localAddress,
                                                              const std::optional<std::string>& candidateType,
                                                              const std::vector<InterfaceAddress>& addresses,
                                                              const std::vector<LocalPathInterface>& interfaces) {
    if (!candidateType || *candidateType != "host" || !localAddress) return std::nullopt;
    const std::string wanted = normalized(*localAddress);
    // Blank input, "[]" and "%en0" all normalize to nothing; stopping here keeps them from
    // matching a list entry that is equally empty.
    if (wanted.empty()) return std::nullopt;
    const InterfaceAddress* holder = nullptr;
    for (const auto& a : addresses) {
        // This compares text, not parsed addresses, so both sides must go through the same
        // normalization. The first holder wins.
        if (normalized(a.address) == wanted) {
            holder = &a;
            break;
        }
    }
    if (holder == nullptr) return std::nullopt;
    for (const auto& i : interfaces) {
        if (i.name != holder->name) continue;
        switch (i.type) {
        case InterfaceType::wifi: return MacNetworkLink::wifi;
        case InterfaceType::wiredEthernet: return MacNetworkLink::wired;
        default: return MacNetworkLink::other;
        }
    }
    // The address is known but its interface is not in the path's list, which yields nothing;
    // "other" is kept for a listed interface of another type.
    return std::nullopt;
}

}  // namespace morlane
