/*
 * Backs a form that registers wake targets for one helper host and owner pair. Registering and
 * removing go to the store first and then reread it, so the cached list follows what was stored
 * rather than what was typed. Exceptions from parsing or the store are caught and become an error
 * text.
 */
#include "RemoteHost/Views/Rules/HostWakeRegistration.hpp"

#include <net/if.h>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Wake/HostLANWakeService.hpp"

namespace morlane {

HostWakeRegistration::HostWakeRegistration(std::string helperHostID, std::string ownerPairID, HostWakeTargetStore& store,
                                           InterfaceCheck usable, std::string interface)
    : interfaceName(std::move(interface)),
      helperHostID_(std::move(helperHostID)),
      ownerPairID_(std::move(ownerPairID)),
      store_(store),
      usable_(std::move(usable)) {}

HostWakeRegistration::InterfaceCheck HostWakeRegistration::systemInterfaces() {
    return [](const std::string& name) {
        return HostWakeTarget::isInterfaceName(name) && WakeLANInterface::current(name).has_value();
    };
}

std::vector<std::string> HostWakeRegistration::systemInterfaceNames() {
    std::vector<std::string> names;
    if (struct if_nameindex* list = if_nameindex()) {
        // The list ends with an entry of index 0 and a null name. Names are copied into strings
        // because the list is freed right after.
        for (auto* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
        if_freenameindex(list);
    }
    return names;
}

std::string HostWakeRegistration::firstUsableInterface(const std::vector<std::string>& names, const InterfaceCheck& usable) {
    for (const auto& name : names)
        if (usable(name)) return name;
    return {};
}

std::vector<HostWakeTarget> HostWakeRegistration::shownTargets() const {
    std::vector<HostWakeTarget> shown;
    // The store may hold targets of other helpers or pairs, so both IDs have to match.
    for (const auto& t : targets_)
        if (t.helperHostID == helperHostID_ && t.ownerPairID == ownerPairID_) shown.push_back(t);
    return shown;
}

void HostWakeRegistration::load() {
    try {
        // If the read throws, the assignment never happens and the previous list stays beside the
        // error.
        targets_ = store_.read();
        error_.reset();
    } catch (const std::exception&) {
        error_ = platformText(unreadableText);
    }
}

bool HostWakeRegistration::formValid() const {
    if (!HostWakeTarget::isHostID(targetHost)) return false;
    try {
        WakeHardwareAddress::parse(hardwareAddress);
    } catch (const std::exception&) {
        return false;
    }
    // An empty check makes the form invalid; calling an empty std::function would throw.
    return usable_ && usable_(interfaceName);
}

bool HostWakeRegistration::registerTarget() {
    try {
        // The form's checks are repeated here, so a caller needn't have asked formValid first.
        // What they throw is caught below and shows the same text as a store failure.
        if (!HostWakeTarget::isHostID(targetHost)) throw WakeConfigurationError(WakeConfigurationError::Kind::invalid);
        if (!usable_ || !usable_(interfaceName)) throw WakeConfigurationError(WakeConfigurationError::Kind::invalid);
        HostWakeTarget target;
        target.id = Uuid::random();
        target.targetHostID = targetHost;
        target.helperHostID = helperHostID_;
        target.ownerPairID = ownerPairID_;
        target.hardwareAddress = WakeHardwareAddress::parse(hardwareAddress);
        target.interfaceName = interfaceName;
        store_.registerTarget(target, helperHostID_, ownerPairID_);
    } catch (const std::exception&) {
        error_ = platformText(registerFailedText);
        return false;
    }
    // The typed values are cleared only on success, so a failed attempt can be corrected and sent
    // again.
    hardwareAddress.clear();
    targetHost.clear();
    // A failed reread sets the error, yet the result stays true because the target was stored.
    load();
    return true;
}

void HostWakeRegistration::remove(const Uuid& id) {
    try {
        store_.remove(id);
    } catch (const std::exception&) {
        error_ = removeFailedText;
        return;
    }
    load();
}

}  // namespace morlane
