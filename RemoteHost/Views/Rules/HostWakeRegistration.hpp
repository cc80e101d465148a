#pragma once

// The wake-target registration sheet's state and rules, apart from its widgets: the form check,
// registering, removing and reading the store, and the error line. The interface lookup is
// given, so tests decide which names are usable.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Wake/HostWakeTarget.hpp"

namespace morlane {

class HostWakeRegistration {
public:
    // Whether the named interface can carry a wake packet now.
    using InterfaceCheck = std::function<bool(const std::string&)>;

    static constexpr const char* unreadableText =
        "Wake records are unreadable. Registration is unavailable; existing data was retained.";
    static constexpr const char* registerFailedText =
        "Couldn’t register this owner-verified target. Check the IDs, address and current LAN interface.";
    static constexpr const char* removeFailedText = "Couldn’t update wake registrations. Existing records were retained.";

    // `interfaceName` starts as the first usable interface (empty when none is).
    HostWakeRegistration(std::string helperHostID, std::string ownerPairID, HostWakeTargetStore& store,
                         InterfaceCheck usable, std::string interfaceName);

    // The live check over the system's interfaces, and the first name it accepts ("" when none).
    static InterfaceCheck systemInterfaces();
    static std::string firstUsableInterface(const std::vector<std::string>& names, const InterfaceCheck& usable);
    static std::vector<std::string> systemInterfaceNames();

    const std::string& helperHostID() const { return helperHostID_; }
    // The targets of this helper and owner, in stored order.
    std::vector<HostWakeTarget> shownTargets() const;
    const std::optional<std::string>& error() const { return error_; }

    std::string targetHost;
    std::string hardwareAddress;
    std::string interfaceName;

    // Reads the store (on showing and after a change).
    void load();
    // The register button's condition.
    bool formValid() const;
    // The dialog's "Register"; true when the target was stored.
    bool registerTarget();
    void remove(const Uuid& id);

private:
    std::string helperHostID_;
    std::string ownerPairID_;
    HostWakeTargetStore& store_;
    InterfaceCheck usable_;
    std::vector<HostWakeTarget> targets_;
    std::optional<std::string> error_;
};

}  // namespace morlane
