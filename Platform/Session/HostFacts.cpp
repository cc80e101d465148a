/*
 * Gathers facts about the host: the system's name and version from os-release, the computer's name
 * from hostnamed, and the main X monitor. readOsVersion() and mainDisplay() do their work on the
 * spot at each call. ComputerName instead asks once over the bus when constructed, then lets
 * property changes update its two cached names, from which name() picks without waiting.
 */
#include "Platform/Session/HostFacts.hpp"

#include <QDBusMessage>
#include <QDBusPendingReply>

#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <unistd.h>

#include "Platform/Qt/AsyncDBusCall.hpp"

namespace morlane {

namespace {

const QString kHostnamed = QStringLiteral("org.freedesktop.hostname1");
const QString kHostnamedPath = QStringLiteral("/org/freedesktop/hostname1");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// One value of an os-release line, its quoting removed.
std::string unquote(std::string_view raw) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            // A closing quote does not end the value, so "ab"cd in the file reads as abcd.
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            // The backslash is dropped and the next character taken literally, except inside
            // single quotes. A backslash at the very end of the line is kept.
            out.push_back(raw[++i]);
        } else if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) {
            break;  // unquoted whitespace ends the value
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Blank lines, comments and lines without '=' are skipped. When a key appears twice, the later
// line wins.
std::map<std::string, std::string> readAssignments(std::ifstream& in) {
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const auto equals = line.find('=', start);
        if (equals == std::string::npos) continue;
        values[line.substr(start, equals - start)] = unquote(std::string_view(line).substr(equals + 1));
    }
    return values;
}

}  // namespace

OsVersion readOsVersion(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    const std::array<std::filesystem::path, 2> standard{"/etc/os-release", "/usr/lib/os-release"};
    // A given file is the only candidate, with no fallback to the standard paths. The first
    // candidate that opens is used, even if it holds no assignments.
    for (const auto& candidate : file.empty() ? std::vector(standard.begin(), standard.end())
                                              : std::vector<std::filesystem::path>{file}) {
        std::ifstream in(candidate);
        if (!in) continue;
        values = readAssignments(in);
        break;
    }
    OsVersion version;
    // Indexing the map yields an empty string for an absent key, so a missing name and an empty
    // one fall through alike.
    version.prettyName = !values["PRETTY_NAME"].empty() ? values["PRETTY_NAME"]
                         : !values["NAME"].empty()      ? values["NAME"]
                                                        : "Linux";
    version.versionId = values["VERSION_ID"];
    std::size_t digits = 0;
    // Stopping at nine digits keeps std::stoi within the range of int. "22.04" gives 22; a version
    // that does not begin with a digit leaves major unset.
    while (digits < version.versionId.size() && digits < 9 &&
           std::isdigit(static_cast<unsigned char>(version.versionId[digits]))) {
        ++digits;
    }
    if (digits > 0) version.major = std::stoi(version.versionId.substr(0, digits));
    return version;
}

ComputerName::ComputerName(QDBusConnection systemBus) : bus_(std::move(systemBus)) {
    if (!bus_.isConnected()) {
        // No reply can come without a bus, so callers waiting for answered() are released at once.
        answered_ = true;
        return;
    }
    bus_.connect(kHostnamed, kHostnamedPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    read();
}

void ComputerName::read() {
    auto message = QDBusMessage::createMethodCall(kHostnamed, kHostnamedPath, kProperties, QStringLiteral("GetAll"));
    message << kHostnamed;
    callDBusAsync(this, bus_, message, [this](const QDBusPendingCall& answer) {
        QDBusPendingReply<QVariantMap> reply = answer;
        if (!reply.isError()) apply(reply.value());
        // Set on an error too; name() then falls back to gethostname().
        answered_ = true;
    });
}

void ComputerName::apply(const QVariantMap& properties) {
    // Touches only the keys that were sent, so a change to one name keeps the other. An emptied
    // PrettyHostname clears the cached one and lets Hostname show.
    if (const auto it = properties.find(QStringLiteral("PrettyHostname")); it != properties.end()) {
        pretty_ = it->toString().trimmed().toStdString();
    }
    if (const auto it = properties.find(QStringLiteral("Hostname")); it != properties.end()) {
        hostname_ = it->toString().trimmed().toStdString();
    }
}

void ComputerName::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                       const QStringList& invalidated) {
    // The signal is shared by every interface on the object path, so those of other interfaces are
    // ignored.
    if (interface != kHostnamed) return;
    apply(changed);
    // An invalidated property is announced without its new value, which therefore has to be
    // fetched.
    if (invalidated.contains(QStringLiteral("PrettyHostname")) || invalidated.contains(QStringLiteral("Hostname"))) read();
}

std::string ComputerName::name() const {
    if (!pretty_.empty()) return pretty_;
    if (!hostname_.empty()) return hostname_;
    char buffer[256] = {};
    // The zeroed buffer and the spared last byte keep the text terminated even if the system cuts
    // a long name.
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0') return buffer;
    return "computer";
}

std::optional<X11Monitor> mainDisplay(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return std::nullopt;
    return X11Screen::mainMonitor(X11Screen::monitors(*connection));
}

}  // namespace morlane
