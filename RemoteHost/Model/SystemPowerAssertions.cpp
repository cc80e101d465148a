/*
 * Turns the host's state into two assertions, one for the system and one for the display. apply()
 * refreshes the battery reading, works out which are wanted, and acquires or releases each. Since
 * logind answers later, a refusal comes back through systemAnswered(), which drops the assertion
 * and uses onBatteryChange to prompt another apply() that can report the failure.
 */
#include "RemoteHost/Model/SystemPowerAssertions.hpp"

namespace morlane {

SystemPowerAssertions::SystemPowerAssertions(HostKeepAwakeBackend system, HostKeepAwakeBackend display,
                                             std::shared_ptr<HostBatteryWatch> battery)
    : battery_(std::move(battery)), system_(std::move(system)), display_(std::move(display)) {
    battery_->onChange = [this] {
        if (onBatteryChange) onBatteryChange();
    };
}

std::shared_ptr<SystemPowerAssertions> SystemPowerAssertions::create(const std::string& display,
                                                                     const std::string& powerRoot) {
    return create(display, std::make_shared<SystemPowerSource>(PowerSupplyReader(powerRoot), /*askProfile=*/false));
}

std::shared_ptr<SystemPowerAssertions> SystemPowerAssertions::create(const std::string& display,
                                                                     std::shared_ptr<const HostPowerSourceReading> power) {
    auto logind = std::make_shared<LogindIdleInhibitor>();
    auto screen = std::make_shared<DisplayInhibitor>(display);
    auto watch = std::make_shared<HostBatteryWatch>(std::move(power));
    auto assertions = std::make_shared<SystemPowerAssertions>(logind->backend(), screen->backend(), std::move(watch));
    // Held weakly because the assertions own logind through systemOwner_; a strong pointer would
    // close a cycle and neither would be freed.
    logind->onAnswer = [weak = std::weak_ptr<SystemPowerAssertions>(assertions)](std::uint32_t id, bool granted) {
        if (auto strong = weak.lock()) strong->systemAnswered(id, granted);
    };
    assertions->systemOwner_ = std::move(logind);
    assertions->displayOwner_ = std::move(screen);
    return assertions;
}

bool SystemPowerAssertions::apply(bool keepAwake, bool sharing, bool phoneConnected, bool awayArmed) {
    battery_->refresh();
    const bool onBattery = battery_->onBattery();
    // On battery, keep-awake alone gives false but an armed away mode still gives true; without
    // sharing both wants are false.
    const bool wantSystem = sharing && ((keepAwake && !onBattery) || awayArmed);
    const bool wantDisplay = sharing && (phoneConnected || awayArmed);
    bool result = true;
    if (wantSystem) {
        // Read before acquire(): a new attempt after a refusal reports false, while an assertion
        // already held is not failed by systemRefused_.
        const bool wasHeld = system_.held();
        result = system_.acquire() && (wasHeld || !systemRefused_);
    } else {
        system_.release();
    }
    if (wantDisplay) {
        display_.acquire();
    } else {
        display_.release();
    }
    return result;
}

void SystemPowerAssertions::systemAnswered(std::uint32_t id, bool granted) {
    if (granted) {
        systemRefused_ = false;
        return;
    }
    system_.forget(id);
    // A second refusal in a row stops here; otherwise apply() and the refusals could prompt each
    // other without end.
    if (systemRefused_) return;
    systemRefused_ = true;
    if (onBatteryChange) onBatteryChange();
}

void SystemPowerAssertions::releaseAll() {
    display_.release();
    system_.release();
}

}  // namespace morlane
