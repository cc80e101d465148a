#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/RepeatingTimer.hpp"
#include "Platform/Power/PowerSupply.hpp"
#include "RemoteHost/Away/AwayModeMachine.hpp"

namespace morlane {

// What away mode needs from the host model.
class AwayModeHost {
public:
    virtual ~AwayModeHost() = default;
    // The host's part of the conditions (power, lock-settings, lock state and input monitoring
    // are the controller's own readings).
    virtual AwayConditions awayConditions() = 0;
    // Something visible about away mode changed: the host reconciles cover, input, power and phone.
    virtual void awayStateChanged() = 0;
    // The computer is about to be locked: the host ends what must not outlive a lock.
    virtual void awayWillRequestLock() = 0;
    // One line for the event log (kind curtain), and one that is an error.
    virtual void awayLog(const std::string& line) = 0;
    virtual void awayLogError(const std::string& line) { awayLog(line); }
};

class HostScreenLocking {
public:
    virtual ~HostScreenLocking() = default;
    // True when a lock service accepted the request.
    virtual bool requestLock() = 0;
    // Asks for the lock and calls `done` on the main thread with whether a lock service accepted
    // it. A locker that asks services over the bus does it off the main thread; by default the
    // answer of requestLock(), at once.
    virtual void requestLockAndWait(std::function<void(bool accepted)> done) { done(requestLock()); }
    // Never waits on a service: the state as last known.
    virtual bool isLocked() = 0;
};

class AwayInputMonitoring {
public:
    virtual ~AwayInputMonitoring() = default;
    virtual bool isRunning() const = 0;
    // Calls `onLocalInput` on the main thread for each local input; both watches or none.
    virtual void start(std::function<void()> onLocalInput) = 0;
    virtual void stop() = 0;
};

class AwayTicking {
public:
    virtual ~AwayTicking() = default;
    virtual void start(std::chrono::nanoseconds interval, std::function<void()> fire) = 0;
    virtual void stop() = 0;
};

// The ticker as a repeating task on the main executor.
class ExecutorAwayTicker final : public AwayTicking {
public:
    explicit ExecutorAwayTicker(Executor& main) : main_(main) {}
    ~ExecutorAwayTicker() override { stop(); }
    void start(std::chrono::nanoseconds interval, std::function<void()> fire) override;
    void stop() override;

private:
    Executor& main_;
    std::shared_ptr<RepeatingTimer> timer_;
};

// Runs the away-mode machine inside the application: gathers conditions, drives its timers with a
// half-second ticker, feeds it local input, carries out its lock requests, tells the host when
// anything visible changed, builds the readout, and holds a quit until the lock it asked for is
// confirmed. Main thread only.
class AwayModeController : public std::enable_shared_from_this<AwayModeController> {
public:
    using Date = std::chrono::system_clock::time_point;
    using Reply = std::function<void(bool quit)>;

    struct Dependencies {
        std::shared_ptr<HostScreenLocking> locker;
        std::function<HostPowerSnapshot()> power;
        std::function<bool()> isManaged;
        std::shared_ptr<AwayInputMonitoring> inputMonitor;
        std::shared_ptr<AwayTicking> ticker;
        std::function<double()> now;  // seconds of a monotonic clock
        std::function<Date()> wallClock;
    };

    // Who asked to quit: the user (the menu), or the session (logout, shutdown, SIGTERM), whose
    // quit waits for the lock at most 2 s and then goes ahead.
    enum class QuitOrigin { user, session };

    static constexpr std::chrono::milliseconds tickInterval{500};
    static constexpr double quitWait = 2.0;

    static std::shared_ptr<AwayModeController> create(Dependencies dependencies);

    void setHost(std::weak_ptr<AwayModeHost> host) { host_ = std::move(host); }

    void refresh();
    HostAwayReadout readout(bool available) const;
    std::optional<AwayUnavailableReason> unavailable() const;
    void end(AwayEndReason reason);
    void turnOff();
    void coverNow();
    void refuseUncommittedCover();
    // True when the caller must wait for `reply`; false to quit at once (the reply is dropped).
    bool prepareForQuit(Reply reply, QuitOrigin origin = QuitOrigin::user);

    bool lockRequested() const { return lockRequested_; }
    const AwayPhase& phase() const { return machine_.phase; }
    bool wantsCover() const { return machine_.wantsCover(); }
    bool holdsDisplayAwake() const { return machine_.holdsDisplayAwake(); }
    AwayModeState protocolState() const { return machine_.wireState(); }
    bool quitting() const { return quitting_; }
    const AwayModeMachine& machine() const { return machine_; }

private:
    struct Signature {
        AwayPhase phase;
        bool wantsCover = false;
        bool holdsDisplayAwake = false;
        AwayModeState protocolState = AwayModeState::off;
        std::optional<AwayUnavailableReason> unavailable;
        bool lowPowerMode = false;
        std::optional<std::int64_t> coversAtStep;
        std::optional<std::int64_t> batteryEndsAtStep;
        bool operator==(const Signature&) const = default;
    };

    explicit AwayModeController(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    void carryOut(const std::optional<AwayEffect>& effect);
    void settle();
    void tickerFired();
    void localInput();
    void finishQuitIfReady();
    std::function<void()> localInputHandler();
    void log(const std::string& line);
    static std::optional<std::int64_t> step(double t);

    std::weak_ptr<AwayModeHost> host_;
    AwayModeMachine machine_;
    Dependencies deps_;
    AwayConditions lastConditions_;
    HostPowerSnapshot lastPower_;
    bool lockRequested_ = false;
    bool lockAccepted_ = false;  // the latest lock request was accepted by a lock service
    bool wasArmed_ = false;
    bool ticking_ = false;
    bool quitting_ = false;
    Reply quitReply_;
    std::optional<double> quitRequestedAt_;
    QuitOrigin quitOrigin_ = QuitOrigin::user;
    std::optional<Signature> lastSignature_;
};

}  // namespace morlane
