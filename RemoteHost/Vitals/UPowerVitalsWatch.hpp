#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace morlane {

// UPower's view of the power for the vitals record: every PropertiesChanged of the daemon or its
// display device counts as a possible power change, and the display device's WarningLevel gives
// the battery warning (low 2, critical or action 3, anything else 1). Without UPower the
// generation stays 0 and the warning is absent. Main thread; nothing waits on the bus: the
// first read is answered on the main loop (the warning is absent until it is, or until the bus
// time-out).
class UPowerVitalsWatch final : public QObject {
    Q_OBJECT
public:
    explicit UPowerVitalsWatch(QDBusConnection bus = QDBusConnection::systemBus(), int timeoutMs = 250);

    std::int64_t generation() const { return generation_; }
    std::optional<std::int64_t> batteryWarning() const { return warning_; }

    // UPower's WarningLevel as the record's 1...3.
    static std::int64_t warningFromLevel(std::uint32_t level);

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    std::int64_t generation_ = 0;
    std::optional<std::int64_t> warning_;
    bool warningSignalled_ = false;  // a change signal set the warning
};

}  // namespace morlane
