#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Net/NetworkPath.hpp"

namespace morlane {

// One interface of a path as the proof and the media layer name it.
struct LocalPathInterface {
    std::string name;
    int index = 0;
    InterfaceType type = InterfaceType::other;
    bool operator==(const LocalPathInterface&) const = default;
};

// The path's available interfaces, in the path's order.
std::vector<LocalPathInterface> localInterfaces(const NetworkPath& path);

// Whether a path is still one directly attached Wi-Fi or Ethernet interface with the proof's
// IPv4 address; every verdict has a fixed text for logs, diagnostics and invalidation reasons.
enum class LocalPathVerdict {
    safe,
    unsatisfied,
    usesOther,
    usesCellular,
    noPhysical,
    multiplePhysical,
    interfaceMismatch,
    notUsingPhysical,
    ipv4Changed,
};

std::string_view text(LocalPathVerdict verdict);

struct LocalPathClassifier {
    // The Wi-Fi and wired members in order; a repeat of a kept member (same name and index)
    // is left out.
    static std::vector<LocalPathInterface> physical(const std::vector<LocalPathInterface>& interfaces);
    // "en0#12:wifi,utun3#20:other"; empty for an empty list.
    static std::string describe(const std::vector<LocalPathInterface>& interfaces);

    // The full judgement of a path for a proof bound to (name, index, localAddress), given the
    // interface's current IPv4 address.
    static LocalPathVerdict classify(const NetworkPath& path, std::string_view interfaceName,
                                     std::uint32_t interfaceIndex, std::string_view localAddress,
                                     const std::optional<std::string>& currentAddress);

    // The judgement used while searching for the proof's interface (a satisfied path):
    // other, cellular, no physical, several physical, else safe when the path uses the one
    // physical interface's type.
    static LocalPathVerdict initialVerdict(const NetworkPath& path);
};

}  // namespace morlane
