/*
 * Turns logind signals, events from a private X connection and Qt's screen signals into calls of
 * the stored handlers. start() stores the handlers and attaches the sources; stop() detaches them
 * and empties the handlers. Session lock, session activity, screen saver and display sleep pass
 * through cached flags, and their handlers run only when a flag changes, so repeated signals stay
 * silent. Bus answers arrive later and are dropped if stop() ran in between. X events are drained
 * on socket activity and also after round trips, because Xlib can queue events while it waits for
 * a reply.
 */
#include "Platform/Session/LinuxDesktopEvents.hpp"

#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <unistd.h>

#include "Foundation/Log.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Qt/AsyncDBusCall.hpp"

// Xlib's macros (Bool, None, Status...) stay out of the Qt headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace morlane {

namespace {

const Log& log() {
    static const Log instance("desktop-events");
    return instance;
}

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// Skips a handler the caller left empty. What comes in here is a local copy of the member: a
// handler may call stop(), which empties handlers_ and would otherwise destroy the function while
// it is still running.
void call(const std::function<void()>& handler) {
    if (handler) handler();
}

}  // namespace

LinuxDesktopEvents::LinuxDesktopEvents(LinuxDesktopEventsOptions options)
    : LinuxDesktopEvents(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), std::move(options)) {}

LinuxDesktopEvents::LinuxDesktopEvents(QDBusConnection systemBus, QDBusConnection sessionBus,
                                       LinuxDesktopEventsOptions options)
    : system_(std::move(systemBus)), session_(std::move(sessionBus)), options_(std::move(options)) {
    screenSettle_ = new QTimer(this);
    screenSettle_->setSingleShot(true);
    screenSettle_->setInterval(options_.screenSettle);
    connect(screenSettle_, &QTimer::timeout, this, [this] {
        const auto handler = handlers_.screenParametersChanged;
        call(handler);
    });
}

LinuxDesktopEvents::~LinuxDesktopEvents() { stop(); }

// Only a subscription the bus accepted is recorded, since stop() walks this list and must pass the
// same arguments to disconnect. A refusal is logged and the other sources still start.
void LinuxDesktopEvents::subscribe(Subscription s) {
    QDBusConnection& bus = s.systemBus ? system_ : session_;
    if (!bus.connect(s.service, s.path, s.interface, s.name, this, s.slot)) {
        log().error("could not follow {}.{}", {pub(s.interface.toStdString()), pub(s.name.toStdString())});
        return;
    }
    subscriptions_.push_back(std::move(s));
}

void LinuxDesktopEvents::start(Handlers handlers) {
    if (started_) stop();
    // In place before the sources are opened, because the drain at the end of openDisplay() can
    // already call a handler.
    handlers_ = std::move(handlers);
    started_ = true;
    // Each run gets its own flag, and pending bus calls hold a copy of the pointer. An answer
    // asked for before a stop() and start() still finds its old flag false, where a plain member
    // would read true again.
    generation_ = std::make_shared<bool>(true);

    connectLogind();

    if (session_.isConnected()) {
        subscribe({false, kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("ActiveChanged"),
                   SLOT(onScreenSaverActiveChanged(bool))});
        // The watcher is in place before the owner is asked for, so a service that starts or quits
        // between the two steps is still noticed.
        auto* watcher = new QDBusServiceWatcher(kScreenSaver, session_, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) { screenSaverService_ = !owner.isEmpty(); });
        serviceWatcher_ = watcher;
        auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        message << kScreenSaver;
        callDBusAsync(this, session_, message, [this, alive = generation_](const QDBusPendingCall& answer) {
            QDBusPendingReply<bool> reply = answer;
            if (*alive && !reply.isError()) screenSaverService_ = reply.value();
        });
    }

    openDisplay();

    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        screenConnections_.push_back(connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
            watchScreen(screen);
            screensChanged();
        }));
        screenConnections_.push_back(connect(app, &QGuiApplication::screenRemoved, this, [this] { screensChanged(); }));
        screenConnections_.push_back(connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { screensChanged(); }));
        for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    }
}

void LinuxDesktopEvents::stop() {
    if (!started_) return;
    started_ = false;
    *generation_ = false;
    for (const auto& s : subscriptions_) {
        QDBusConnection& bus = s.systemBus ? system_ : session_;
        bus.disconnect(s.service, s.path, s.interface, s.name, this, s.slot);
    }
    subscriptions_.clear();
    delete serviceWatcher_;
    serviceWatcher_ = nullptr;
    closeDisplay();
    for (const auto& c : screenConnections_) disconnect(c);
    screenConnections_.clear();
    screenSettle_->stop();
    sessionPath_.clear();
    sessionFollowed_ = false;
    handlers_ = {};
}

// Reads the cache without a bus call. Until logind has answered for the first time, this is the
// initial value: active and not locked.
DesktopEvents::SessionState LinuxDesktopEvents::sessionState() const { return {active_, locked_}; }

// --- logind -------------------------------------------------------------------------------

void LinuxDesktopEvents::connectLogind() {
    if (!system_.isConnected()) {
        log().notice("no system bus: sleep, user switching and the screen lock go unnoticed");
        return;
    }
    subscribe({true, kLogind, kLogindPath, kManager, QStringLiteral("PrepareForSleep"), SLOT(onPrepareForSleep(bool))});

    // The configured id wins, then XDG_SESSION_ID. If id is still empty after that, logind is
    // asked which session this process belongs to.
    std::string id = options_.sessionId.value_or("");
    if (!options_.sessionId) {
        if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr) id = env;
    }
    auto message = id.empty()
                       ? QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QStringLiteral("GetSessionByPID"))
                       : QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QStringLiteral("GetSession"));
    if (id.empty()) {
        // The method takes an unsigned 32-bit argument and D-Bus matches types exactly; pid_t is
        // signed and would be marshalled as another type.
        message << static_cast<uint>(::getpid());
    } else {
        message << QString::fromStdString(id);
    }
    callDBusAsync(this, system_, message, [this, alive = generation_](const QDBusPendingCall& answer) {
        if (!*alive) return;
        QDBusPendingReply<QDBusObjectPath> reply = answer;
        if (reply.isError()) {
            log().notice("logind names no session of ours ({}): the lock and user switching go unnoticed",
                         {pub(reply.error().name().toStdString())});
            return;
        }
        followSession(reply.value().path());
    });
}

void LinuxDesktopEvents::followSession(const QString& path) {
    // The signals are subscribed before the properties are read. The other order would lose a
    // change that falls between the answer and the subscription.
    sessionPath_ = path;
    subscribe({true, kLogind, path, kSession, QStringLiteral("Lock"), SLOT(onLock())});
    subscribe({true, kLogind, path, kSession, QStringLiteral("Unlock"), SLOT(onUnlock())});
    subscribe({true, kLogind, path, kProperties, QStringLiteral("PropertiesChanged"),
               SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList))});
    readSessionProperties();
}

void LinuxDesktopEvents::readSessionProperties() {
    auto message = QDBusMessage::createMethodCall(kLogind, sessionPath_, kProperties, QStringLiteral("GetAll"));
    message << kSession;
    callDBusAsync(this, system_, message, [this, alive = generation_](const QDBusPendingCall& answer) {
        if (!*alive) return;
        QDBusPendingReply<QVariantMap> reply = answer;
        if (reply.isError()) {
            log().notice("our session's state could not be read ({})", {pub(reply.error().name().toStdString())});
            return;
        }
        sessionFollowed_ = true;
        applySessionProperties(reply.value());
    });
}

void LinuxDesktopEvents::applySessionProperties(const QVariantMap& properties) {
    if (const auto it = properties.find(QStringLiteral("LockedHint")); it != properties.end()) {
        lockedHint_ = it->toBool();
        // The locker cleared the hint: the lock asked for earlier is over too.
        if (!lockedHint_) lockRequested_ = false;
        updateLocked();
        // The lock handler may have called stop(); the Active value is then no longer wanted.
        if (!started_) return;
    }
    if (const auto it = properties.find(QStringLiteral("Active")); it != properties.end()) {
        const bool active = it->toBool();
        if (active != active_) {
            active_ = active;
            const auto handler = active ? handlers_.sessionActivated : handlers_.sessionResigned;
            call(handler);
        }
    }
}

// Two sources make one state. Lock sets lockRequested_ and reports the lock, and LockedHint
// turning true then changes nothing. Unlock clears the request, but the hint still holds the lock
// until LockedHint turns false, which brings the single screenUnlocked. Where the hint stays
// false, Lock and Unlock decide alone.
void LinuxDesktopEvents::updateLocked() {
    const bool locked = lockRequested_ || lockedHint_;
    if (locked == locked_) return;
    locked_ = locked;
    const auto handler = locked ? handlers_.screenLocked : handlers_.screenUnlocked;
    call(handler);
}

void LinuxDesktopEvents::onPrepareForSleep(bool start) {
    const auto handler = start ? handlers_.systemWillSleep : handlers_.systemDidWake;
    call(handler);
}

void LinuxDesktopEvents::onLock() {
    lockRequested_ = true;
    updateLocked();
}

void LinuxDesktopEvents::onUnlock() {
    lockRequested_ = false;
    updateLocked();
}

void LinuxDesktopEvents::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                    const QStringList& invalidated) {
    if (interface != kSession) return;
    applySessionProperties(changed);
    // An invalidated property comes by name without its value, so the properties are read again.
    // started_ is tested because a handler called just above may have stopped, and stop() clears
    // the path the read needs.
    if (started_ && (invalidated.contains(QStringLiteral("Active")) || invalidated.contains(QStringLiteral("LockedHint")))) {
        readSessionProperties();
    }
}

void LinuxDesktopEvents::onScreenSaverActiveChanged(bool active) {
    // The signal itself proves that the service runs, even while the NameHasOwner answer is
    // pending. From here on handleSaverState() leaves the saver handlers to this method.
    screenSaverService_ = true;
    if (active == screenSaverServiceActive_) return;
    screenSaverServiceActive_ = active;
    const auto handler = active ? handlers_.screenSaverStarted : handlers_.screenSaverStopped;
    call(handler);
}

// --- X ------------------------------------------------------------------------------------

void LinuxDesktopEvents::openDisplay() {
    x_ = X11Connection::open(options_.display);
    if (!x_) {
        log().notice("no X display: display sleep, the screen saver and the front application go unnoticed");
        return;
    }
    Display* display = x_->display();
    const Window root = x_->root();

    int eventBase = 0;
    int errorBase = 0;
    if (XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
        // The server assigns extension event numbers at run time: with a base of 92, a saver event
        // arrives as 92 + ScreenSaverNotify. The -1 kept otherwise means no extension, and
        // idleSeconds() then has no answer.
        saverEventBase_ = eventBase;
        XScreenSaverSelectInput(display, root, ScreenSaverNotifyMask);
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(display, root, info)) saverOn_ = info->state == ScreenSaverOn;
            XFree(info);
        }
    }
    activeWindowAtom_ = x_->atom("_NET_ACTIVE_WINDOW");
    pidAtom_ = x_->atom("_NET_WM_PID");
    XSelectInput(display, root, PropertyChangeMask);

    int dpmsEvent = 0;
    int dpmsError = 0;
    if (DPMSQueryExtension(display, &dpmsEvent, &dpmsError) && DPMSCapable(display)) {
        dpmsTimer_ = new QTimer(this);
        dpmsTimer_->setInterval(options_.dpmsInterval);
        connect(dpmsTimer_, &QTimer::timeout, this, [this] { pollDpms(); });
        dpmsTimer_->start();
        CARD16 level = 0;
        BOOL enabled = 0;
        if (DPMSInfo(display, &level, &enabled)) dpmsOff_ = enabled && level != DPMSModeOn;
    }
    // Assigned directly, not through updateDisplaysAsleep(): displays already asleep at the start
    // are a starting point and call no handler.
    displaysAsleep_ = saverOn_ || dpmsOff_;

    // The application in front now is the starting point, not a change.
    const bool wasStarted = started_;
    started_ = false;
    activeWindowChanged();
    started_ = wasStarted;
    XFlush(display);

    xNotifier_ = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(xNotifier_, &QSocketNotifier::activated, this, [this] { drainDisplay(); });
    // The round trips above may have moved events from the socket into Xlib's queue, where the
    // notifier cannot see them; without this drain they would wait for the next traffic.
    drainDisplay();
}

void LinuxDesktopEvents::closeDisplay() {
    delete xNotifier_;
    xNotifier_ = nullptr;
    delete dpmsTimer_;
    dpmsTimer_ = nullptr;
    x_.reset();
    saverEventBase_ = -1;
    lastActive_.reset();
}

// Drains from the event loop and not in place, so that no handler runs inside the caller's
// idleSeconds(). With self as the timer's context, the call is dropped if the object dies first.
void LinuxDesktopEvents::scheduleDrain() const {
    auto* self = const_cast<LinuxDesktopEvents*>(this);
    QTimer::singleShot(0, self, [self] { self->drainDisplay(); });
}

void LinuxDesktopEvents::drainDisplay() {
    // x_ is tested on each round because a handler called below may stop() and so close the
    // display.
    while (x_) {
        if (x_->broken()) {
            log().error("the X display went away: display sleep and the front application go unnoticed");
            // The notifier is deleted from a queued call: this may run inside its own signal.
            QTimer::singleShot(0, this, [this] {
                if (x_ && x_->broken()) closeDisplay();
            });
            // A dead socket stays readable, so an enabled notifier would fire again and again
            // until the queued close.
            if (xNotifier_) xNotifier_->setEnabled(false);
            return;
        }
        if (XPending(x_->display()) <= 0) return;
        XEvent event;
        XNextEvent(x_->display(), &event);
        if (saverEventBase_ >= 0 && event.type == saverEventBase_ + ScreenSaverNotify) {
            const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
            if (notify.state == ScreenSaverOn || notify.state == ScreenSaverOff) handleSaverState(notify.state == ScreenSaverOn);
        } else if (event.type == PropertyNotify && event.xproperty.atom == activeWindowAtom_) {
            activeWindowChanged();
        }
    }
}

// The X saver has two uses: it drives the saver handlers while no screen saver service is known,
// and it counts toward display sleep either way.
void LinuxDesktopEvents::handleSaverState(bool on) {
    if (on == saverOn_) return;
    saverOn_ = on;
    if (!screenSaverService_) {
        const auto handler = on ? handlers_.screenSaverStarted : handlers_.screenSaverStopped;
        call(handler);
        if (!x_) return;
    }
    updateDisplaysAsleep();
}

// Either source is enough for sleep, and waking needs both clear. Saver on gives displaysSlept;
// DPMS off after it gives nothing, nor does saver off alone; DPMS on again gives displaysWoke.
void LinuxDesktopEvents::updateDisplaysAsleep() {
    const bool asleep = saverOn_ || dpmsOff_;
    if (asleep == displaysAsleep_) return;
    displaysAsleep_ = asleep;
    const auto handler = asleep ? handlers_.displaysSlept : handlers_.displaysWoke;
    call(handler);
}

void LinuxDesktopEvents::pollDpms() {
    if (!x_) return;
    CARD16 level = 0;
    BOOL enabled = 0;
    if (!DPMSInfo(x_->display(), &level, &enabled)) return;
    dpmsOff_ = enabled && level != DPMSModeOn;
    updateDisplaysAsleep();
    scheduleDrain();
}

void LinuxDesktopEvents::activeWindowChanged() {
    Display* display = x_->display();
    // Reads one item and gives no value for a missing property, another type or another size. Xlib
    // hands over format 32 data as C longs, 8 bytes each on 64-bit Linux, hence the cast to
    // unsigned long and not to a 32-bit type.
    auto readLong = [display](Window window, Atom property, Atom type) -> std::optional<unsigned long> {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> value;
        if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && actualType == type && format == 32 && count == 1) {
            value = reinterpret_cast<const unsigned long*>(data)[0];
        }
        if (data != nullptr) XFree(data);
        return value;
    };
    const auto window = readLong(x_->root(), activeWindowAtom_, XA_WINDOW);
    // With no active window the last application is kept, so focus that goes to nothing and back
    // to the same application is no change.
    if (!window || *window == 0) return;
    const auto pid = readLong(*window, pidAtom_, XA_CARDINAL);
    // Pids and window ids share one key, told apart by sign: pid 4242 gives 4242, while window
    // 0x3a00007 without a pid gives -60817415. Two windows of one pid are thus one application,
    // and windows without a pid count one by one.
    const long key = pid ? static_cast<long>(*pid) : -static_cast<long>(*window);
    if (lastActive_ == key) return;
    // Recorded before started_ is tested: openDisplay() clears started_ around its call to store
    // the front application without reporting it.
    lastActive_ = key;
    if (!started_) return;
    if (pid && static_cast<pid_t>(*pid) == ::getpid()) {
        const auto handler = handlers_.ownApplicationActivated;
        call(handler);
    } else {
        const auto handler = handlers_.applicationActivated;
        if (handler) handler(pid ? std::optional<pid_t>(static_cast<pid_t>(*pid)) : std::nullopt);
    }
}

std::optional<double> LinuxDesktopEvents::idleSeconds() const {
    if (!x_ || saverEventBase_ < 0 || x_->broken()) return std::nullopt;
    std::optional<double> seconds;
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        if (XScreenSaverQueryInfo(x_->display(), x_->root(), info)) seconds = static_cast<double>(info->idle) / 1000.0;
        XFree(info);
    }
    scheduleDrain();  // the round trip may have queued events without waking the notifier
    return seconds;
}

// --- screens ------------------------------------------------------------------------------

void LinuxDesktopEvents::watchScreen(QScreen* screen) {
    screenConnections_.push_back(connect(screen, &QScreen::geometryChanged, this, [this] { screensChanged(); }));
}

// Each call starts the interval anew. With the default 250 ms, changes at 0, 100 and 200 ms give
// one call at 450 ms.
void LinuxDesktopEvents::screensChanged() {
    if (started_) screenSettle_->start();
}

}  // namespace morlane
