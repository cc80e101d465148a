#include "RemoteHost/Model/SystemAwayMode.hpp"

#include "Foundation/Log.hpp"
#include "Platform/Input/X11LocalInputWatch.hpp"
#include "Platform/Power/PowerSupply.hpp"
#include "Platform/Session/LinuxScreenLocker.hpp"
#include "Platform/Session/LockSettingsPolicy.hpp"
#include "RemoteHost/Model/ControllerAwayMode.hpp"

namespace morlane {
namespace {

class SystemScreenLocker final : public HostScreenLocking {
public:
    SystemScreenLocker() { locker_.startWatch(); }
    bool requestLock() override { return locker_.requestLock(); }
    bool isLocked() override { return locker_.isLocked(); }

private:
    LinuxScreenLocker locker_;
};

class SystemAwayInputMonitor final : public AwayInputMonitoring {
public:
    SystemAwayInputMonitor(const std::string& display, Executor& main, std::shared_ptr<OwnPostLedger> ownPosts)
        : watch_(display, std::move(ownPosts), main) {}
    bool isRunning() const override { return watch_.isRunning(); }
    void start(std::function<void()> onLocalInput) override {
        std::string error;
        if (!watch_.start(std::move(onLocalInput), error)) Log("away").error("local input watch: {}", {pub(error)});
    }
    void stop() override { watch_.stop(); }

private:
    X11LocalInputWatch watch_;
};

}  // namespace

std::shared_ptr<HostAwayMode> makeSystemAwayMode(const std::string& display, Executor& main,
                                                 std::shared_ptr<OwnPostLedger> ownPosts,
                                                 std::shared_ptr<const HostPowerSourceReading> power) {
    AwayModeController::Dependencies d;
    d.locker = std::make_shared<SystemScreenLocker>();
    // The supplies only: the refresh runs on the main thread, which must not wait on the bus.
    if (!power) power = std::make_shared<SystemPowerSource>(PowerSupplyReader(), false);
    d.power = [power] { return power->snapshot(); };
    auto policy = std::make_shared<CachedLockSettingsPolicy>(&gsettingsLockKeysManaged, &OwnPostLedger::now);
    d.isManaged = [policy] { return policy->managed(); };
    d.inputMonitor = std::make_shared<SystemAwayInputMonitor>(display, main, std::move(ownPosts));
    d.ticker = std::make_shared<ExecutorAwayTicker>(main);
    d.now = &OwnPostLedger::now;
    d.wallClock = [] { return std::chrono::system_clock::now(); };
    return std::make_shared<ControllerAwayMode>(AwayModeController::create(std::move(d)));
}

}  // namespace morlane
