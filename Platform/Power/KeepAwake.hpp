#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/Power/PowerSupply.hpp"

namespace morlane {

class X11Connection;

// One kind of keep-awake assertion: `acquire` answers the new assertion's id, or none when it
// cannot be taken; `release` answers whether the assertion was dropped.
struct HostKeepAwakeBackend {
    std::function<std::optional<std::uint32_t>()> acquire;
    std::function<bool(std::uint32_t)> release;
};

// One assertion, held or not, over a backend. Release tries three times; after three failures
// the assertion counts as still held. Releases a held assertion when destroyed.
class HostKeepAwake {
public:
    explicit HostKeepAwake(HostKeepAwakeBackend backend) : backend_(std::move(backend)) {}
    ~HostKeepAwake() { release(); }
    HostKeepAwake(const HostKeepAwake&) = delete;
    HostKeepAwake& operator=(const HostKeepAwake&) = delete;

    bool held() const { return id_.has_value(); }
    // The backend lost or was refused assertion `id` after answering it: no longer held.
    void forget(std::uint32_t id) {
        if (id_ == id) id_.reset();
    }
    // Takes the assertion unless held; false when it could not be taken.
    bool acquire();
    // Drops the assertion if held; false when it is still held after three attempts.
    bool release();

private:
    HostKeepAwakeBackend backend_;
    std::optional<std::uint32_t> id_;
};

// logind's idle inhibitor on the system bus: Inhibit("idle", "Morlane", "Quillbox remote
// access", "block"), asynchronously; the returned descriptor is the held assertion and closing
// it releases it. Not "sleep": lid close and an explicit suspend still suspend. Main thread.
class LogindIdleInhibitor final : public QObject {
    Q_OBJECT
public:
    explicit LogindIdleInhibitor(QDBusConnection systemBus = QDBusConnection::systemBus());
    ~LogindIdleInhibitor() override;
    HostKeepAwakeBackend backend();
    // Inhibitors whose descriptor has arrived.
    std::size_t activeCount() const { return held_.size(); }
    // logind answered an acquisition: granted or refused (the id is then no longer held).
    std::function<void(std::uint32_t id, bool granted)> onAnswer;

private:
    QDBusConnection bus_;
    std::uint32_t counter_ = 0;
    std::set<std::uint32_t> pending_;
    std::map<std::uint32_t, QDBusUnixFileDescriptor> held_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Keeps the display on: the session's org.freedesktop.ScreenSaver.Inhibit cookie ("Morlane",
// "Quillbox active remote access"), asynchronously; where no such service answers,
// XScreenSaverSuspend on this process's own X connection (which also holds DPMS off) for as long
// as the assertion is held. Main thread.
class DisplayInhibitor final : public QObject {
    Q_OBJECT
public:
    explicit DisplayInhibitor(std::string display, QDBusConnection sessionBus = QDBusConnection::sessionBus());
    ~DisplayInhibitor() override;
    HostKeepAwakeBackend backend();
    bool xSuspended() const { return xSuspended_; }

private:
    void suspendX(bool on);
    void finished(std::uint32_t id, const QDBusMessage& reply);

    std::string display_;
    QDBusConnection bus_;
    std::uint32_t counter_ = 0;
    std::set<std::uint32_t> pending_;
    std::map<std::uint32_t, std::uint32_t> cookies_;
    std::set<std::uint32_t> xHolders_;
    std::unique_ptr<X11Connection> x_;
    bool xSuspended_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Notices the switch between battery and external power: any UPower PropertiesChanged on the
// system bus re-reads the power source. Main thread.
class HostBatteryWatch final : public QObject {
    Q_OBJECT
public:
    explicit HostBatteryWatch(std::shared_ptr<const HostPowerSourceReading> power,
                              QDBusConnection systemBus = QDBusConnection::systemBus());
    ~HostBatteryWatch() override;

    // On battery: off external power with a known internal-battery percentage.
    static bool onBattery(const HostPowerSnapshot& snapshot) { return !snapshot.onACPower && snapshot.batteryPercent; }

    bool onBattery() const { return onBattery_; }
    // Re-reads the power source without calling onChange.
    void refresh();
    // Follows UPower's notices; false when UPower does not answer (the value then changes only
    // through refresh()).
    bool start();
    std::function<void()> onChange;

private slots:
    void propertiesChanged(const QDBusMessage& message);

private:
    std::shared_ptr<const HostPowerSourceReading> power_;
    QDBusConnection bus_;
    bool onBattery_ = false;
    bool started_ = false;
    bool following_ = false;
};

// Wakes the display for a remote session: SimulateUserActivity where the session's ScreenSaver
// service answers, else the X server's screen-saver reset and DPMS forced on (where the server
// has DPMS). Main thread.
class HostDisplayWake final : public QObject {
    Q_OBJECT
public:
    // `dpmsOn` replaces the DPMS step (tests); by default DPMSForceLevel(On) where available.
    explicit HostDisplayWake(std::string display, QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                             std::function<void()> dpmsOn = {});
    // `done` runs once the wake was carried out.
    void wake(std::function<void()> done = {});
    // The X branch alone: reset the screen saver's idle timer and force the display on.
    void wakeX();

private:
    std::string display_;
    QDBusConnection bus_;
    std::function<void()> dpmsOn_;
};

}  // namespace morlane
