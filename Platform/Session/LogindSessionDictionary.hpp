#pragma once

#include <optional>
#include <string>

#include <QDBusConnection>
#include <QString>

#include "Foundation/Json.hpp"

namespace morlane {

// The login session's dictionary, read from logind synchronously: this process's session
// ($XDG_SESSION_ID through GetSession, else GetSessionByPID) and one GetAll on it. The dictionary
// holds the session's lock ("CGSSessionScreenIsLocked" = LockedHint) and whether it is the one on
// its seat ("kCGSSessionOnConsoleKey" = Active), each only when logind gave it as a Bool. No bus,
// no session or a failed call: nothing. Main thread; each call waits at most `timeoutMs` per bus
// call.
class LogindSessionDictionary {
public:
    // `sessionId` unset: $XDG_SESSION_ID, else the session of this process.
    explicit LogindSessionDictionary(QDBusConnection systemBus, std::optional<std::string> sessionId = std::nullopt,
                                     int timeoutMs = 250);

    std::optional<Json> read();

private:
    std::optional<QString> sessionPath();

    QDBusConnection bus_;
    std::optional<std::string> sessionId_;
    int timeoutMs_;
    QString path_;  // the session found last; cleared when it stops answering
};

}  // namespace morlane
