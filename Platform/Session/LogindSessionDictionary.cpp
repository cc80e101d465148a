#include "Platform/Session/LogindSessionDictionary.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

#include <cstdlib>
#include <unistd.h>

namespace morlane {

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

LogindSessionDictionary::LogindSessionDictionary(QDBusConnection systemBus, std::optional<std::string> sessionId,
                                                 int timeoutMs)
    : bus_(std::move(systemBus)), sessionId_(std::move(sessionId)), timeoutMs_(timeoutMs) {}

std::optional<QString> LogindSessionDictionary::sessionPath() {
    if (!path_.isEmpty()) return path_;
    std::string id = sessionId_.value_or("");
    if (!sessionId_) {
        if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr) id = env;
    }
    QDBusMessage message =
        QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager,
                                       id.empty() ? QStringLiteral("GetSessionByPID") : QStringLiteral("GetSession"));
    if (id.empty()) {
        message << static_cast<uint>(::getpid());
    } else {
        message << QString::fromStdString(id);
    }
    const QDBusMessage reply = bus_.call(message, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant answer = reply.arguments().front();
    if (!answer.canConvert<QDBusObjectPath>()) return std::nullopt;
    const QString path = answer.value<QDBusObjectPath>().path();
    if (path.isEmpty()) return std::nullopt;
    path_ = path;
    return path_;
}

std::optional<Json> LogindSessionDictionary::read() {
    if (!bus_.isConnected()) return std::nullopt;
    const auto path = sessionPath();
    if (!path) return std::nullopt;
    QDBusMessage message = QDBusMessage::createMethodCall(kLogind, *path, kProperties, QStringLiteral("GetAll"));
    message << kSession;
    const QDBusMessage reply = bus_.call(message, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        path_.clear();  // the session may be gone; look it up again next time
        return std::nullopt;
    }
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().front());
    Json dictionary = Json::object();
    const auto put = [&](const QString& property, const char* key) {
        const auto it = properties.find(property);
        if (it == properties.end()) return;
        QVariant value = *it;
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
            value = value.value<QDBusVariant>().variant();
        }
        if (value.metaType().id() == QMetaType::Bool) dictionary[key] = value.toBool();
    };
    put(QStringLiteral("LockedHint"), "CGSSessionScreenIsLocked");
    put(QStringLiteral("Active"), "kCGSSessionOnConsoleKey");
    return dictionary;
}

}  // namespace morlane
