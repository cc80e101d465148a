#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Foundation/Json.hpp"

namespace morlane {

// The login session's dictionary as logind last told it: this process's session
// ($XDG_SESSION_ID through GetSession, else GetSessionByPID), its properties read with GetAll and
// read again on each PropertiesChanged of the session. The dictionary holds the session's lock
// ("CGSSessionScreenIsLocked" = LockedHint) and whether it is the one on its seat
// ("kCGSSessionOnConsoleKey" = Active), each only when logind gave it as a Bool. Nothing until
// logind has answered, and nothing with no bus, no session or a failed read (the session is
// looked up again at the next read).
//
// Main thread. read() never waits on the bus: every call to logind is asynchronous, so a slow or
// stuck logind leaves the main loop turning (and the answer is nothing until it comes).
class LogindSessionDictionary : public QObject {
    Q_OBJECT

public:
    // `sessionId` unset: $XDG_SESSION_ID, else the session of this process.
    explicit LogindSessionDictionary(QDBusConnection systemBus, std::optional<std::string> sessionId = std::nullopt);
    ~LogindSessionDictionary() override;

    // The dictionary as last read; starts following the session on the first call.
    std::optional<Json> read();

    // For command-line tools, never the application: read(), after waiting up to `timeoutMs` in
    // an event loop of its own for logind's first answer.
    std::optional<Json> readWaiting(int timeoutMs);

private slots:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void lookUpSession();
    void follow(const QString& path);
    void readProperties();
    void forgetSession();

    QDBusConnection bus_;
    std::optional<std::string> sessionId_;
    QString path_;                  // the session followed; empty while none
    bool lookingUp_ = false;        // a GetSession call is out
    bool reading_ = false;          // a GetAll is out
    bool readAgain_ = false;        // the properties changed while it was
    bool answered_ = false;         // logind answered (or failed) at least once
    std::optional<Json> dictionary_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace morlane
