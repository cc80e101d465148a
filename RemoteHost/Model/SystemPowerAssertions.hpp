#pragma once

#include <memory>
#include <string>

#include "Platform/Power/KeepAwake.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

// The keep-awake assertions and the battery watch on this system: the system assertion (logind's
// idle inhibitor) while sharing and keep-awake is on off battery, or while away mode holds the
// computer; the display assertion while sharing and the phone is connected or away mode holds
// it. Main thread.
class SystemPowerAssertions final : public HostPowerAssertions {
public:
    SystemPowerAssertions(HostKeepAwakeBackend system, HostKeepAwakeBackend display,
                          std::shared_ptr<HostBatteryWatch> battery);

    // Over logind, the session's screen saver (else X display `display`) and the power supplies
    // under `powerRoot`.
    static std::shared_ptr<SystemPowerAssertions> create(const std::string& display,
                                                         const std::string& powerRoot = "/sys/class/power_supply");
    // The same over a power reading the host shares with its other users.
    static std::shared_ptr<SystemPowerAssertions> create(const std::string& display,
                                                         std::shared_ptr<const HostPowerSourceReading> power);

    bool apply(bool keepAwake, bool sharing, bool phoneConnected, bool awayArmed) override;
    void releaseAll() override;
    bool systemAssertionHeld() const override { return system_.held(); }
    bool displayAssertionHeld() const { return display_.held(); }
    bool onBattery() const override { return battery_->onBattery(); }
    bool startBatteryWatch() override { return battery_->start(); }
    // The system assertion's answer, which comes after apply: a refusal drops it, and the first
    // refusal in a row asks the host to apply again (through onBatteryChange), which then reports
    // the failure; a grant clears it.
    void systemAnswered(std::uint32_t id, bool granted);

private:
    // Keeps the inhibitors alive for as long as the assertions over them.
    std::shared_ptr<QObject> systemOwner_, displayOwner_;
    std::shared_ptr<HostBatteryWatch> battery_;
    HostKeepAwake system_;
    HostKeepAwake display_;
    bool systemRefused_ = false;
};

}  // namespace morlane
