#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Power/PowerSupply.hpp"

class QDBusServiceWatcher;

namespace morlane {

// UPower's device as one power-supply entry: line power (mains and USB-C sources alike) as
// "Mains", a battery as "Battery" (scope "System" when it powers the machine, else "Device"), a
// UPS as "UPS"; the state as the kernel's status words, Percentage as the capacity, Energy and
// EnergyFull (Wh) as energy in µWh. Other kinds (mice, phones, ...) are left out.
std::optional<PowerSupply> supplyFromUPowerDevice(const std::string& name, const QVariantMap& properties);

// The one reading of the machine's power that keep-awake, away mode, the load samples and the
// vitals record share: UPower's devices and power-profiles-daemon's "power-saver" profile,
// followed on the system bus without ever waiting on it. Until UPower has answered, and when it
// is not there, the supplies are read from the kernel's power-supply class instead. Main thread.
class UPowerPowerReading final : public QObject, public HostPowerSourceReading {
    Q_OBJECT
public:
    explicit UPowerPowerReading(QDBusConnection systemBus = QDBusConnection::systemBus(),
                                PowerSupplyReader fallback = PowerSupplyReader());
    ~UPowerPowerReading() override;

    // Subscribes to UPower and the profile daemon and asks both; the answers arrive later.
    void start();

    // UPower's devices once it has answered, else the fallback's supplies.
    std::vector<PowerSupply> supplies() const;
    bool fromUPower() const { return known_; }
    bool powerSaver() const { return powerSaver_; }
    // Bumped whenever the supplies or the profile changed.
    std::int64_t generation() const { return generation_; }

    HostPowerSnapshot snapshot() const override { return powerSnapshot(supplies(), powerSaver_); }

signals:
    // The supplies or the profile changed (generation() moved on).
    void changed();

private slots:
    void upowerChanged();
    void profileChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void reload();
    void readProfile();
    void finishReload(std::map<std::string, QVariantMap> devices);
    void noteChange();

    QDBusConnection bus_;
    PowerSupplyReader fallback_;
    QDBusServiceWatcher* upowerWatcher_ = nullptr;
    bool started_ = false;
    bool known_ = false;
    bool reloading_ = false;
    bool reloadAgain_ = false;
    std::vector<PowerSupply> devices_;
    bool powerSaver_ = false;
    std::int64_t generation_ = 0;
};

}  // namespace morlane
