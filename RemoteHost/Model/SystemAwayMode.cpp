#include "RemoteHost/Model/SystemAwayMode.hpp"

#include <atomic>
#include <functional>
#include <memory>

#include "Foundation/Log.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Input/X11LocalInputWatch.hpp"
#include "Platform/Power/PowerSupply.hpp"
#include "Platform/Session/LinuxScreenLocker.hpp"
#include "Platform/Session/LockSettingsPolicy.hpp"
#include "RemoteHost/Model/ControllerAwayMode.hpp"

namespace morlane {
namespace {

// The session's locker for away mode, which runs on the main thread: every call that asks logind
// or a screen saver (each may wait its time-out) runs on a queue of its own, and the answers come
// back through the main executor.
class SystemScreenLocker final : public HostScreenLocking {
public:
    SystemScreenLocker(Executor& main, LinuxScreenLocker::Options options)
        : main_(main), locker_(std::make_shared<LinuxScreenLocker>(std::move(options))) {
        // Finding the session for the watch waits on logind.
        queue_.post([locker = locker_] { locker->startWatch(); });
    }
    ~SystemScreenLocker() override {
        queue_.post([locker = locker_] { locker->stopWatch(); });
    }
    // Waits on the services: for the queue, never the main thread.
    bool requestLock() override { return locker_->requestLock(); }
    void requestLockAndWait(std::function<void(bool)> done) override {
        queue_.post([locker = locker_, &main = main_, done = std::move(done)] {
            const bool accepted = locker->requestLock();
            main.post([done, accepted] { done(accepted); });
        });
    }
    // The watch's state; without the watch (not started yet, or logind gone) the state last read,
    // read again on the queue.
    bool isLocked() override {
        if (locker_->watching()) return locker_->isLocked();
        if (!reading_->exchange(true)) {
            queue_.post([locker = locker_, known = known_, reading = reading_] {
                known->store(locker->isLocked());
                reading->store(false);
            });
        }
        return known_->load();
    }

private:
    Executor& main_;
    std::shared_ptr<LinuxScreenLocker> locker_;
    std::shared_ptr<std::atomic<bool>> known_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> reading_ = std::make_shared<std::atomic<bool>>(false);
    SerialQueue queue_{"morlane.screen-lock"};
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

std::shared_ptr<HostScreenLocking> makeSystemScreenLocker(Executor& main, LinuxScreenLocker::Options options) {
    return std::make_shared<SystemScreenLocker>(main, std::move(options));
}

std::shared_ptr<HostAwayMode> makeSystemAwayMode(const std::string& display, Executor& main,
                                                 std::shared_ptr<OwnPostLedger> ownPosts,
                                                 std::shared_ptr<const HostPowerSourceReading> power) {
    AwayModeController::Dependencies d;
    d.locker = makeSystemScreenLocker(main);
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
