/*
 * Decides when a pending configuration update may start, and reads the crop switch. Starting one
 * clears pending and sets inFlight, which blocks further starts while it stays set.
 */
#include "RemoteShared/Records/ConfigurationUpdateGate.hpp"

namespace morlane {

ConfigurationUpdateGate::Action ConfigurationUpdateGate::deadlineReached(double now, bool immediate) {
    if (!pending || inFlight) return Idle{};
    // With a last start at 10.00, a call at 10.03 returns Wait until 10.05.
    if (!immediate && lastStart && now - *lastStart < spacing) return Wait{*lastStart + spacing};
    inFlight = true;
    pending = false;
    lastStart = now;
    return Perform{};
}

bool CropPhoneNativeSwitch::read(const Defaults& defaults) {
    const auto value = defaults.value(key);
    if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
    return true;
}

bool CropPhoneNativeSwitch::isOn(const Defaults& defaults) {
    static const bool on = read(defaults);
    return on;
}

}  // namespace morlane
