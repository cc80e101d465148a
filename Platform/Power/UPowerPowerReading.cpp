/*
 * Keeps a cached picture of UPower's devices and of the power-saver profile, fed by bus signals
 * and asynchronous calls. A signal about devices leads to reload(), which lists them, asks each
 * for its properties and hands the lot to finishReload(), where they become PowerSupply entries
 * and replace the cache. The profile takes its own path through profileChanged() and
 * readProfile(). Both paths end in noteChange() when something differs, and start() has to be
 * called before any of this runs.
 */
#include "Platform/Power/UPowerPowerReading.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "Platform/Qt/AsyncDBusCall.hpp"

namespace morlane {

namespace {

const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kDevice = QStringLiteral("org.freedesktop.UPower.Device");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

struct ProfileService {
    const char* name;
    const char* path;
};

// power-profiles-daemon under its first name and under the name it took inside UPower.
constexpr ProfileService kProfileServices[] = {
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
};

// UPower's device kinds and states.
constexpr unsigned kLinePower = 1, kBattery = 2, kUPS = 3;

const char* statusWord(unsigned state) {
    switch (state) {
    case 1: return "Charging";
    case 2: return "Discharging";
    case 3: return "Discharging";  // empty
    case 4: return "Full";
    case 5: case 6: return "Not charging";  // pending charge, pending discharge
    default: return "";
    }
}

// Converts Wh to whole µWh, so 50.25 becomes 50250000. A missing property arrives as an invalid
// QVariant and fails the conversion; NaN and infinity are refused before llround, which has no
// defined result for them.
std::optional<std::int64_t> microWattHours(const QVariant& value) {
    bool ok = false;
    const double wh = value.toDouble(&ok);
    if (!ok || !std::isfinite(wh) || wh < 0) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(wh * 1e6));
}

}  // namespace

std::optional<PowerSupply> supplyFromUPowerDevice(const std::string& name, const QVariantMap& properties) {
    bool ok = false;
    const unsigned kind = properties.value(QStringLiteral("Type")).toUInt(&ok);
    // A missing or unreadable Type is treated like an unwanted kind, so the caller leaves the
    // device out.
    if (!ok || (kind != kLinePower && kind != kBattery && kind != kUPS)) return std::nullopt;
    PowerSupply supply;
    supply.name = name;
    if (kind == kLinePower) {
        supply.type = "Mains";
        // Assigned only when UPower sent the property; otherwise the field keeps its default
        // instead of claiming the supply is offline.
        if (properties.contains(QStringLiteral("Online"))) supply.online = properties.value(QStringLiteral("Online")).toBool();
        return supply;
    }
    supply.type = kind == kBattery ? "Battery" : "UPS";
    // A battery that does not report PowerSupply counts as "System", because the lookup falls back
    // to true.
    if (kind == kBattery)
        supply.scope = properties.value(QStringLiteral("PowerSupply"), true).toBool() ? "System" : "Device";
    if (properties.contains(QStringLiteral("IsPresent")))
        supply.present = properties.value(QStringLiteral("IsPresent")).toBool();
    supply.status = statusWord(properties.value(QStringLiteral("State")).toUInt());
    if (properties.contains(QStringLiteral("Percentage"))) {
        const double percent = properties.value(QStringLiteral("Percentage")).toDouble(&ok);
        // Rounded first and then clamped: 99.6 becomes 100, and 104 becomes 100 too.
        if (ok && std::isfinite(percent)) supply.capacity = std::clamp<std::int64_t>(std::llround(percent), 0, 100);
    }
    const auto full = microWattHours(properties.value(QStringLiteral("EnergyFull")));
    const auto now = microWattHours(properties.value(QStringLiteral("Energy")));
    // The two energies are stored together or not at all, and a full energy of 0 drops both, as no
    // charge ratio could be formed from it.
    if (full && *full > 0 && now) {
        supply.energyFull = full;
        supply.energyNow = now;
    }
    return supply;
}

UPowerPowerReading::UPowerPowerReading(QDBusConnection systemBus, PowerSupplyReader fallback)
    : bus_(std::move(systemBus)), fallback_(std::move(fallback)) {}

UPowerPowerReading::~UPowerPowerReading() = default;

void UPowerPowerReading::start() {
    // A second call does nothing. Without a bus connection started_ stays false and supplies()
    // keeps using the fallback.
    if (started_ || !bus_.isConnected()) return;
    started_ = true;
    // Every device's change, a device coming or going, and UPower itself starting or leaving.
    bus_.connect(kUPower, QString(), kProperties, QStringLiteral("PropertiesChanged"), this, SLOT(upowerChanged()));
    bus_.connect(kUPower, kUPowerPath, kUPower, QStringLiteral("DeviceAdded"), this, SLOT(upowerChanged()));
    bus_.connect(kUPower, kUPowerPath, kUPower, QStringLiteral("DeviceRemoved"), this, SLOT(upowerChanged()));
    // Fires when the name gains an owner and when it loses one. In the second case the failing
    // list call in reload() is what switches supplies() back to the fallback.
    upowerWatcher_ = new QDBusServiceWatcher(kUPower, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(upowerWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { reload(); });
    for (const auto& service : kProfileServices) {
        bus_.connect(QString::fromLatin1(service.name), QString::fromLatin1(service.path), kProperties,
                     QStringLiteral("PropertiesChanged"), this, SLOT(profileChanged(QString, QVariantMap, QStringList)));
        auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(service.name), bus_,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { readProfile(); });
    }
    // The first queries go out after the subscriptions, so a change that happens in between is
    // still signalled.
    reload();
    readProfile();
}

// Before UPower has answered, each call reads the fallback afresh. Once known_ is set, an empty
// device list is returned as it is and does not bring the fallback back.
std::vector<PowerSupply> UPowerPowerReading::supplies() const { return known_ ? devices_ : fallback_.read(); }

void UPowerPowerReading::upowerChanged() { reload(); }

void UPowerPowerReading::profileChanged(const QString&, const QVariantMap& changed, const QStringList&) {
    const auto it = changed.find(QStringLiteral("ActiveProfile"));
    if (it == changed.end()) return;
    const bool saver = it->toString() == QStringLiteral("power-saver");
    // Only the step into or out of power-saver counts. Going from "balanced" to "performance"
    // leaves the flag false and generation_ untouched.
    if (saver == powerSaver_) return;
    powerSaver_ = saver;
    noteChange();
}

void UPowerPowerReading::readProfile() {
    // The first service that answers wins; none answering leaves the profile off.
    struct Answers {
        std::vector<std::optional<bool>> values;
        std::size_t pending;
    };
    // Shared by the callbacks, since they run after this method has returned. Each service has its
    // own slot, which stays empty if its call fails.
    auto answers = std::make_shared<Answers>(
        Answers{std::vector<std::optional<bool>>(std::size(kProfileServices)), std::size(kProfileServices)});
    for (std::size_t i = 0; i < std::size(kProfileServices); ++i) {
        const QString name = QString::fromLatin1(kProfileServices[i].name);
        auto get = QDBusMessage::createMethodCall(name, QString::fromLatin1(kProfileServices[i].path), kProperties,
                                                  QStringLiteral("Get"));
        get << name << QStringLiteral("ActiveProfile");
        callDBusAsync(this, bus_, get, [this, answers, i](const QDBusPendingCall& call) {
            QDBusPendingReply<QDBusVariant> reply = call;
            if (!reply.isError())
                answers->values[i] = reply.value().variant().toString() == QStringLiteral("power-saver");
            // Waits for the last answer, failed ones included, so the table's order decides and
            // not the order of arrival. Slots of {empty, true} give true, while {false, true} give
            // false.
            if (--answers->pending > 0) return;
            bool saver = false;
            for (const auto& answer : answers->values)
                if (answer) {
                    saver = *answer;
                    break;
                }
            if (saver == powerSaver_) return;
            powerSaver_ = saver;
            noteChange();
        });
    }
}

void UPowerPowerReading::reload() {
    // Requests made during a run collapse into one flag, so ten signals cause one further reload.
    // That extra run is needed because the current one may have read a device before it changed.
    if (reloading_) {
        reloadAgain_ = true;
        return;
    }
    reloading_ = true;
    auto enumerate = QDBusMessage::createMethodCall(kUPower, kUPowerPath, kUPower, QStringLiteral("EnumerateDevices"));
    callDBusAsync(this, bus_, enumerate, [this](const QDBusPendingCall& call) {
        QDBusPendingReply<QList<QDBusObjectPath>> reply = call;
        if (reply.isError()) {
            // No UPower: the kernel's supplies stand in.
            reloading_ = false;
            // Listeners are told only when UPower's devices had been in use; if the fallback was
            // already answering, nothing changes for them.
            const bool was = known_;
            known_ = false;
            devices_.clear();
            if (was) noteChange();
            // reloading_ must be false by now, or this call would only set the flag again. The
            // exchange clears the request before the new run starts.
            if (std::exchange(reloadAgain_, false)) reload();
            return;
        }
        const auto paths = reply.value();
        // Ordered by object path, so the result does not depend on which device answers first and
        // finishReload() can compare the lists position by position.
        auto devices = std::make_shared<std::map<std::string, QVariantMap>>();
        auto remaining = std::make_shared<int>(static_cast<int>(paths.size()));
        // With no devices there is no callback to count down, and reloading_ would stay set,
        // blocking later reloads.
        if (paths.isEmpty()) {
            finishReload({});
            return;
        }
        for (const auto& path : paths) {
            auto getAll = QDBusMessage::createMethodCall(kUPower, path.path(), kProperties, QStringLiteral("GetAll"));
            getAll << kDevice;
            callDBusAsync(this, bus_, getAll, [this, devices, remaining, path](const QDBusPendingCall& answer) {
                QDBusPendingReply<QVariantMap> properties = answer;
                // A device gone between the list and its read is simply left out.
                if (!properties.isError()) (*devices)[path.path().toStdString()] = properties.value();
                // Failed reads count as well, so the last answer completes the reload whatever its
                // outcome.
                if (--*remaining == 0) finishReload(std::move(*devices));
            });
        }
    });
}

void UPowerPowerReading::finishReload(std::map<std::string, QVariantMap> devices) {
    std::vector<PowerSupply> supplies;
    for (const auto& [path, properties] : devices) {
        // The entry is named after the last path segment:
        // "/org/freedesktop/UPower/devices/battery_BAT0" gives "battery_BAT0".
        const auto slash = path.rfind('/');
        if (auto supply = supplyFromUPowerDevice(path.substr(slash == std::string::npos ? 0 : slash + 1), properties))
            supplies.push_back(std::move(*supply));
    }
    reloading_ = false;
    // The first successful answer counts as a change even with no devices, because supplies() then
    // switches its source.
    const bool differs = !known_ || supplies.size() != devices_.size() ||
                         !std::equal(supplies.begin(), supplies.end(), devices_.begin(), [](const auto& a, const auto& b) {
                             // Covers the fields supplyFromUPowerDevice() fills. A field added
                             // there has to be added here too, or a change in it alone would not
                             // be announced.
                             return a.name == b.name && a.type == b.type && a.scope == b.scope && a.status == b.status &&
                                    a.online == b.online && a.present == b.present && a.capacity == b.capacity &&
                                    a.energyNow == b.energyNow && a.energyFull == b.energyFull;
                         });
    known_ = true;
    devices_ = std::move(supplies);
    if (differs) noteChange();
    if (std::exchange(reloadAgain_, false)) reload();
}

// Callers update the cached state first, and the counter moves before the signal, so a directly
// connected slot sees the new values and the new generation.
void UPowerPowerReading::noteChange() {
    ++generation_;
    emit changed();
}

}  // namespace morlane
