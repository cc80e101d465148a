/*
 * Keeps a copy of two login session properties, fed by asynchronous D-Bus calls. The first read
 * starts a chain: look up the session's path, subscribe to its changes, then fetch its properties;
 * later change signals repeat the last step. Callers get whatever copy is there at that moment.
 * path_ drives the whole: while it is empty, a read starts a new lookup, and a failed fetch
 * empties it again.
 */
#include "Platform/Session/LogindSessionDictionary.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <unistd.h>

#include "Platform/Qt/AsyncDBusCall.hpp"

namespace morlane {

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kPropertiesChanged = QStringLiteral("PropertiesChanged");

Json dictionaryOf(const QVariantMap& properties) {
    Json dictionary = Json::object();
    const auto put = [&](const QString& property, const char* key) {
        const auto it = properties.find(property);
        if (it == properties.end()) return;
        QVariant value = *it;
        // Values in a property map can arrive still wrapped in a QDBusVariant, whose own type is
        // not Bool, so the wrapper is taken off before the type test.
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
            value = value.value<QDBusVariant>().variant();
        }
        // A missing or differently typed property leaves its key out, so a reader can tell unknown
        // from false.
        if (value.metaType().id() == QMetaType::Bool) dictionary[key] = value.toBool();
    };
    put(QStringLiteral("LockedHint"), "CGSSessionScreenIsLocked");
    put(QStringLiteral("Active"), "kCGSSessionOnConsoleKey");
    return dictionary;
}

}  // namespace

LogindSessionDictionary::LogindSessionDictionary(QDBusConnection systemBus, std::optional<std::string> sessionId)
    : bus_(std::move(systemBus)), sessionId_(std::move(sessionId)) {}

// Callbacks still waiting for an answer hold their own copy of alive_ and return once it is false,
// before they touch a member of the destroyed object.
LogindSessionDictionary::~LogindSessionDictionary() {
    *alive_ = false;
    forgetSession();
}

std::optional<Json> LogindSessionDictionary::read() {
    if (!bus_.isConnected()) {
        // Having no bus counts as an answer, so readWaiting returns at once and does not sit out
        // its timeout.
        answered_ = true;
        return std::nullopt;
    }
    if (path_.isEmpty()) lookUpSession();
    return dictionary_;
}

// The timeout covers the lookup and the fetch together, since a successful lookup alone does not
// set answered_. The state is checked every 5 ms; at the deadline the result is whatever is there,
// possibly nothing.
std::optional<Json> LogindSessionDictionary::readWaiting(int timeoutMs) {
    read();
    QEventLoop loop;
    QTimer poll;
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (answered_ || deadline.hasExpired()) loop.quit();
    });
    poll.start(5);
    if (!answered_) loop.exec();
    return dictionary_;
}

void LogindSessionDictionary::lookUpSession() {
    if (lookingUp_) return;
    lookingUp_ = true;
    std::string id = sessionId_.value_or("");
    if (!sessionId_) {
        if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr) id = env;
    }
    QDBusMessage message =
        QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager,
                                       id.empty() ? QStringLiteral("GetSessionByPID") : QStringLiteral("GetSession"));
    if (id.empty()) {
        // Qt derives the D-Bus signature from the C++ type, and logind expects an unsigned 32-bit
        // pid; a plain int would not match.
        message << static_cast<uint>(::getpid());
    } else {
        message << QString::fromStdString(id);
    }
    callDBusAsync(this, bus_, message, [this, alive = alive_](const QDBusPendingCall& answer) {
        if (!*alive) return;
        lookingUp_ = false;
        QDBusPendingReply<QDBusObjectPath> reply = answer;
        // path_ is still empty here, so the next read tries the lookup again.
        if (reply.isError() || reply.value().path().isEmpty()) {
            answered_ = true;
            dictionary_.reset();
            return;
        }
        follow(reply.value().path());
    });
}

// Subscribing comes before the first fetch, so that a change between the two leads to another
// fetch.
void LogindSessionDictionary::follow(const QString& path) {
    path_ = path;
    bus_.connect(kLogind, path_, kProperties, kPropertiesChanged, this,
                 SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    readProperties();
}

void LogindSessionDictionary::forgetSession() {
    if (path_.isEmpty()) return;
    bus_.disconnect(kLogind, path_, kProperties, kPropertiesChanged, this,
                    SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    path_.clear();
}

void LogindSessionDictionary::readProperties() {
    // One fetch is out at a time. Three change signals during a fetch set the flag three times and
    // cause one more fetch, not three.
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    readAgain_ = false;
    QDBusMessage message = QDBusMessage::createMethodCall(kLogind, path_, kProperties, QStringLiteral("GetAll"));
    message << kSession;
    callDBusAsync(this, bus_, message, [this, alive = alive_, path = path_](const QDBusPendingCall& answer) {
        if (!*alive) return;
        reading_ = false;
        answered_ = true;
        if (path != path_) return;  // the session was dropped meanwhile
        QDBusPendingReply<QVariantMap> reply = answer;
        if (reply.isError()) {
            dictionary_.reset();
            forgetSession();  // the session may be gone; look it up again at the next read
            return;
        }
        dictionary_ = dictionaryOf(reply.value());
        // The answer just stored may have been made before the change was signalled, so the
        // properties are fetched once more.
        if (readAgain_) readProperties();
    });
}

// The signal serves as a trigger and its values are ignored, so changed and invalidated properties
// are handled alike.
void LogindSessionDictionary::onPropertiesChanged(const QString& interface, const QVariantMap&, const QStringList&) {
    if (interface != kSession || path_.isEmpty()) return;
    readProperties();
}

}  // namespace morlane
