#pragma once

#include <string>

namespace morlane {

// The owner-session facts every invite and grant is bound to. Any change of any field, a
// renewed deadline included, makes every existing guest stale.
struct HostGuestContext {
    std::string room;
    std::string hostID;
    std::string origin;
    std::string ownerSessionID;
    std::string scopeEpoch;
    std::string geometryEpoch;
    std::string scopeKind;
    double deadline = 0;  // seconds since 1970: end of the owner's current remote route

    bool operator==(const HostGuestContext&) const = default;
};

}  // namespace morlane
