#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Platform/Capture/X11Screen.hpp"

namespace morlane {

// The operating system as os-release names it.
struct OsVersion {
    std::string prettyName;       // PRETTY_NAME, else NAME, else "Linux"
    std::string versionId;        // VERSION_ID; empty when the file has none (rolling releases)
    std::optional<int> major;     // VERSION_ID's leading number
    bool operator==(const OsVersion&) const = default;
};

// Reads os-release: `file` when given, else /etc/os-release, else /usr/lib/os-release. Values
// follow the file's shell-like quoting ("...", '...', backslash escapes inside double quotes).
OsVersion readOsVersion(const std::filesystem::path& file = {});

// The computer's name for people: hostnamed's PrettyHostname, else its Hostname, else
// gethostname(). Asked asynchronously on the system bus at construction and followed through
// hostnamed's property changes; name() answers from the cache at once. Main thread.
class ComputerName final : public QObject {
    Q_OBJECT
public:
    explicit ComputerName(QDBusConnection systemBus = QDBusConnection::systemBus());

    std::string name() const;
    // True once hostnamed has answered (or failed to).
    bool answered() const { return answered_; }

private Q_SLOTS:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void read();
    void apply(const QVariantMap& properties);

    QDBusConnection bus_;
    std::string pretty_;
    std::string hostname_;
    bool answered_ = false;
};

// The main display: the primary RandR monitor of the X display (empty name: $DISPLAY), else the
// one at the origin, else the first; nothing when the display cannot be opened.
std::optional<X11Monitor> mainDisplay(const std::string& display = {});

}  // namespace morlane
