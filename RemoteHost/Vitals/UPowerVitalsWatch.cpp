/*
 * Follows UPower over D-Bus, counting property changes and keeping the latest battery warning. The
 * constructor subscribes and then asks once for the current level, and from then on
 * propertiesChanged() supplies the updates.
 */
#include "RemoteHost/Vitals/UPowerVitalsWatch.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include "Platform/Qt/AsyncDBusCall.hpp"

namespace morlane {
namespace {

const QString kService = QStringLiteral("org.freedesktop.UPower");
const QString kDaemonPath = QStringLiteral("/org/freedesktop/UPower");
const QString kDisplayPath = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

// Unlisted levels, including ones UPower might add, become 1, so the result stays within 1 to 3.
std::int64_t UPowerVitalsWatch::warningFromLevel(std::uint32_t level) {
    switch (level) {
    case 3: return 2;          // low
    case 4: case 5: return 3;  // critical, action
    default: return 1;
    }
}

UPowerVitalsWatch::UPowerVitalsWatch(QDBusConnection bus, int timeoutMs) {
    if (!bus.isConnected()) return;
    // Subscribed before the Get is sent, so a change between the two isn't missed.
    for (const auto& path : {kDaemonPath, kDisplayPath})
        bus.connect(kService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    auto get = QDBusMessage::createMethodCall(kService, kDisplayPath, kProperties, QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.UPower.Device") << QStringLiteral("WarningLevel");
    // Answered on the main loop: a capture starting never waits for UPower.
    callDBusAsync(this, bus, get, [this](const QDBusPendingCall& answer) {
        const QDBusMessage reply = answer.reply();
        // A change signalled meanwhile is newer than this answer.
        if (warningSignalled_ || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        bool ok = false;
        const auto level = reply.arguments().front().value<QDBusVariant>().variant().toUInt(&ok);
        // A failed or unconvertible answer leaves the warning absent until a signal brings one.
        if (ok) warning_ = warningFromLevel(level);
    }, timeoutMs);
}

void UPowerVitalsWatch::propertiesChanged(const QString&, const QVariantMap& changed, const QStringList&) {
    // Counted even when WarningLevel isn't among the changes, since another property may affect
    // the power reading.
    ++generation_;
    if (auto it = changed.find(QStringLiteral("WarningLevel")); it != changed.end()) {
        bool ok = false;
        const auto level = it->toUInt(&ok);
        // An unconvertible value keeps the old warning and still lets the pending first answer set
        // it.
        if (ok) {
            warning_ = warningFromLevel(level);
            warningSignalled_ = true;
        }
    }
}

}  // namespace morlane
