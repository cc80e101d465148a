#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>

#include <utility>

namespace morlane {

// Sends `call` on `bus` without waiting and hands the answer (a reply or an error) to `done` on
// `owner`'s thread. Nothing is called once `owner` is gone, or for a null owner, once the reply
// came. `done` takes the finished call: `QDBusPendingReply<T> reply = call;` reads it typed.
// `timeoutMs` bounds the wait for the answer (-1: the bus library's default).
template <typename Done>
void callDBusAsync(QObject* owner, const QDBusConnection& bus, const QDBusMessage& call, Done done, int timeoutMs = -1) {
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), owner);
    auto finished = [done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
        w->deleteLater();
        done(static_cast<const QDBusPendingCall&>(*w));
    };
    if (owner) {
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, std::move(finished));
    } else {
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, std::move(finished));
    }
}

}  // namespace morlane
