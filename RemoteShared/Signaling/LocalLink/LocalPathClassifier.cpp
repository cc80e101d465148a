/*
 * Reduces a network path to one verdict: whether it still runs over a single Wi-Fi or wired
 * interface, or the first reason it does not. A path is flattened by localInterfaces, cut down by
 * physical to its distinct Wi-Fi and wired members, and then judged. initialVerdict serves the
 * search, when no interface is bound yet; classify also compares the result with a bound name,
 * index and IPv4 address. Nothing is stored, so a verdict depends on the arguments alone.
 */
#include "RemoteShared/Signaling/LocalLink/LocalPathClassifier.hpp"

namespace morlane {

std::vector<LocalPathInterface> localInterfaces(const NetworkPath& path) {
    std::vector<LocalPathInterface> result;
    for (const auto& i : path.availableInterfaces) {
        result.push_back({i.name, static_cast<int>(i.index), i.type});
    }
    return result;
}

// The switch has no default label, so a compiler that checks switches over enums can point at a
// verdict added without a text. The empty result is reached only by a value outside the enum.
std::string_view text(LocalPathVerdict verdict) {
    switch (verdict) {
    case LocalPathVerdict::safe: return "safe";
    case LocalPathVerdict::unsatisfied: return "unsatisfied";
    case LocalPathVerdict::usesOther: return "uses-other(vpn/utun)";
    case LocalPathVerdict::usesCellular: return "uses-cellular";
    case LocalPathVerdict::noPhysical: return "no-physical";
    case LocalPathVerdict::multiplePhysical: return "multiple-physical";
    case LocalPathVerdict::interfaceMismatch: return "interface-mismatch";
    case LocalPathVerdict::notUsingPhysical: return "not-using-physical";
    case LocalPathVerdict::ipv4Changed: return "ipv4-changed";
    }
    return "";
}

std::vector<LocalPathInterface> LocalPathClassifier::physical(const std::vector<LocalPathInterface>& interfaces) {
    std::vector<LocalPathInterface> kept;
    for (const auto& i : interfaces) {
        if (i.type != InterfaceType::wifi && i.type != InterfaceType::wiredEthernet) continue;
        bool repeat = false;
        // Name and index must both match, so the same name under another index counts as a second
        // interface and leads to multiplePhysical. The type is not compared: if en0#4 came first
        // as wifi and again as wired, the wifi entry stays.
        for (const auto& k : kept) repeat = repeat || (k.name == i.name && k.index == i.index);
        if (!repeat) kept.push_back(i);
    }
    return kept;
}

std::string LocalPathClassifier::describe(const std::vector<LocalPathInterface>& interfaces) {
    std::string out;
    for (const auto& i : interfaces) {
        if (!out.empty()) out += ",";
        const char* word = "unknown";
        switch (i.type) {
        case InterfaceType::wifi: word = "wifi"; break;
        case InterfaceType::wiredEthernet: word = "wired"; break;
        case InterfaceType::cellular: word = "cellular"; break;
        case InterfaceType::loopback: word = "loopback"; break;
        case InterfaceType::other: word = "other"; break;
        }
        out += i.name + "#" + std::to_string(i.index) + ":" + word;
    }
    return out;
}

// The order of the checks decides which reason is reported when several apply: a path that uses
// both Wi-Fi and an interface of type other yields usesOther, even if the address changed too.
LocalPathVerdict LocalPathClassifier::classify(const NetworkPath& path, std::string_view interfaceName,
                                               std::uint32_t interfaceIndex, std::string_view localAddress,
                                               const std::optional<std::string>& currentAddress) {
    if (!path.satisfied()) return LocalPathVerdict::unsatisfied;
    if (path.usesInterfaceType(InterfaceType::other)) return LocalPathVerdict::usesOther;
    if (path.usesInterfaceType(InterfaceType::cellular)) return LocalPathVerdict::usesCellular;
    const auto members = physical(localInterfaces(path));
    if (members.empty()) return LocalPathVerdict::noPhysical;
    if (members.size() > 1) return LocalPathVerdict::multiplePhysical;
    const auto& only = members.front();
    // A negative index is refused before the cast, since -1 would turn into 4294967295 and could
    // equal an unsigned index.
    if (only.name != interfaceName || only.index < 0 || static_cast<std::uint32_t>(only.index) != interfaceIndex) {
        return LocalPathVerdict::interfaceMismatch;
    }
    // The member list comes from the available interfaces, so being listed does not mean the path
    // runs over it; this asks about use.
    if (!path.usesInterfaceType(only.type)) return LocalPathVerdict::notUsingPhysical;
    // An interface that currently has no IPv4 address is treated like one whose address changed.
    if (!currentAddress || *currentAddress != localAddress) return LocalPathVerdict::ipv4Changed;
    return LocalPathVerdict::safe;
}

// Does not test whether the path is satisfied, so the caller must do that first.
LocalPathVerdict LocalPathClassifier::initialVerdict(const NetworkPath& path) {
    if (path.usesInterfaceType(InterfaceType::other)) return LocalPathVerdict::usesOther;
    if (path.usesInterfaceType(InterfaceType::cellular)) return LocalPathVerdict::usesCellular;
    const auto members = physical(localInterfaces(path));
    if (members.empty()) return LocalPathVerdict::noPhysical;
    if (members.size() > 1) return LocalPathVerdict::multiplePhysical;
    return path.usesInterfaceType(members.front().type) ? LocalPathVerdict::safe : LocalPathVerdict::notUsingPhysical;
}

}  // namespace morlane
