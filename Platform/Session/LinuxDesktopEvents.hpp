#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Platform/Session/DesktopEvents.hpp"

class QScreen;
class QSocketNotifier;
class QTimer;

namespace morlane {

class X11Connection;

struct LinuxDesktopEventsOptions {
    // The X display for the screen saver, the active window and the idle time; empty: $DISPLAY.
    std::string display;
    // The logind session to follow; unset: $XDG_SESSION_ID, else the session of this process.
    std::optional<std::string> sessionId;
    // Changes of the screens closer together than this make one screenParametersChanged.
    std::chrono::milliseconds screenSettle{250};
    // How often the display power state is read where the server has DPMS (it sends no events).
    std::chrono::milliseconds dpmsInterval{2000};
};

// Desktop events of a Linux session. From logind on the system bus: PrepareForSleep (sleep and
// wake) and our session's Active (user switching), Lock and Unlock signals and LockedHint (the
// screen lock; an Unlock while LockedHint still says locked stays locked). From X, on a private
// connection watched by the Qt loop: MIT-SCREEN-SAVER notify and DPMS (display sleep), and
// _NET_ACTIVE_WINDOW with its _NET_WM_PID (application activation). The screen saver is
// org.freedesktop.ScreenSaver's ActiveChanged on the session bus where that service runs, else
// the X screen saver. Screen arrangement changes are Qt's screen signals, a burst collapsed into
// one call. Every bus call is asynchronous; the readers answer from cached values.
class LinuxDesktopEvents final : public QObject, public DesktopEvents {
    Q_OBJECT
public:
    // The buses of the process: QDBusConnection::systemBus() (DBUS_SYSTEM_BUS_ADDRESS when set) and
    // QDBusConnection::sessionBus().
    explicit LinuxDesktopEvents(LinuxDesktopEventsOptions options = {});
    LinuxDesktopEvents(QDBusConnection systemBus, QDBusConnection sessionBus, LinuxDesktopEventsOptions options = {});
    ~LinuxDesktopEvents() override;

    void start(Handlers handlers) override;
    void stop() override;
    SessionState sessionState() const override;
    // XScreenSaverQueryInfo's idle time (one round trip to the local X server).
    std::optional<double> idleSeconds() const override;

    // True once logind has named our session and its Active and LockedHint have been read: from
    // then on every change of the session is followed.
    bool sessionFollowed() const { return sessionFollowed_; }

private Q_SLOTS:
    void onPrepareForSleep(bool start);
    void onLock();
    void onUnlock();
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void onScreenSaverActiveChanged(bool active);

private:
    void connectLogind();
    void followSession(const QString& path);
    void readSessionProperties();
    void applySessionProperties(const QVariantMap& properties);
    void updateLocked();

    void openDisplay();
    void closeDisplay();
    void drainDisplay();
    void scheduleDrain() const;
    void handleSaverState(bool on);
    void updateDisplaysAsleep();
    void pollDpms();
    void activeWindowChanged();

    void watchScreen(QScreen* screen);
    void screensChanged();

    struct Subscription {
        bool systemBus;
        QString service, path, interface, name;
        const char* slot;
    };
    void subscribe(Subscription subscription);

    QDBusConnection system_;
    QDBusConnection session_;
    LinuxDesktopEventsOptions options_;
    Handlers handlers_;
    bool started_ = false;
    // Raised on stop: answers of bus calls made before it are dropped.
    std::shared_ptr<bool> generation_;
    std::vector<Subscription> subscriptions_;
    QObject* serviceWatcher_ = nullptr;

    QString sessionPath_;
    bool sessionFollowed_ = false;
    bool active_ = true;
    bool lockRequested_ = false;  // Lock minus Unlock
    bool lockedHint_ = false;
    bool locked_ = false;
    bool screenSaverService_ = false;  // org.freedesktop.ScreenSaver runs on the session bus
    bool screenSaverServiceActive_ = false;

    std::unique_ptr<X11Connection> x_;
    QSocketNotifier* xNotifier_ = nullptr;
    QTimer* dpmsTimer_ = nullptr;
    int saverEventBase_ = -1;
    unsigned long activeWindowAtom_ = 0;
    unsigned long pidAtom_ = 0;
    bool saverOn_ = false;
    bool dpmsOff_ = false;
    bool displaysAsleep_ = false;
    std::optional<long> lastActive_;  // pid of the front application, else -window id

    QTimer* screenSettle_ = nullptr;
    std::vector<QMetaObject::Connection> screenConnections_;
};

}  // namespace morlane
