/*
 * Holds the machine or its display awake, watches for the switch to battery and wakes a sleeping
 * screen. The two inhibitors hand out a numbered id at once and send their D-Bus request
 * asynchronously, so an id moves from pending to a held descriptor, a cookie or an X fallback only
 * when the answer arrives. HostKeepAwake keeps a single id over either backend. Backend closures
 * capture the inhibitor's address, so the inhibitor must outlive every HostKeepAwake built on it.
 */
#include "Platform/Power/KeepAwake.hpp"

#include <QDBusConnectionInterface>
#include <QDBusPendingReply>

#include "Foundation/Log.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Power/UPowerPowerReading.hpp"
#include "Platform/Qt/AsyncDBusCall.hpp"

// Xlib's macros stay out of the Qt headers above.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace morlane {

namespace {

const Log& log() {
    static const Log instance("keep-awake");
    return instance;
}

// The ScreenSaver name serves below as both service and interface, while logind has a separate
// Manager interface.
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");

}  // namespace

// --- HostKeepAwake ------------------------------------------------------------------------

bool HostKeepAwake::acquire() {
    // Repeated calls keep the one id, so a single release is enough however often this was called.
    if (id_) return true;
    // An empty backend function counts as a failure; calling an empty std::function would throw.
    id_ = backend_.acquire ? backend_.acquire() : std::nullopt;
    return id_.has_value();
}

bool HostKeepAwake::release() {
    if (!id_) return true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The id is cleared only after a successful release. After three failures it stays, so a
        // later release or the destructor tries again with the same id.
        if (backend_.release && backend_.release(*id_)) {
            id_.reset();
            return true;
        }
    }
    return false;
}

// --- logind -------------------------------------------------------------------------------

LogindIdleInhibitor::LogindIdleInhibitor(QDBusConnection systemBus) : bus_(std::move(systemBus)) {}

LogindIdleInhibitor::~LogindIdleInhibitor() { *alive_ = false; }

HostKeepAwakeBackend LogindIdleInhibitor::backend() {
    HostKeepAwakeBackend b;
    b.acquire = [this]() -> std::optional<std::uint32_t> {
        // Without a bus no id is handed out, so the caller learns of the failure at once instead
        // of through onAnswer.
        if (!bus_.isConnected()) return std::nullopt;
        const std::uint32_t id = ++counter_;
        // Marked pending before the call is sent, because the answer handler treats an id missing
        // from this set as already released.
        pending_.insert(id);
        auto call = QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QStringLiteral("Inhibit"));
        call << QStringLiteral("idle") << QStringLiteral("Morlane") << QStringLiteral("Quillbox remote access")
             << QStringLiteral("block");
        callDBusAsync(this, bus_, call, [this, id](const QDBusPendingCall& answer) {
            const QDBusMessage reply = answer.reply();
            if (!pending_.erase(id)) return;  // released meanwhile: the descriptor closes here
            const bool granted = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
            if (granted) {
                // The stored copy keeps the descriptor open after the reply message is gone;
                // without it the inhibitor would end with this handler.
                held_[id] = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
            } else {
                log().error("logind refused the idle inhibitor: {}", {pub(reply.errorMessage().toStdString())});
            }
            // Called after held_ is updated, so activeCount() already includes a granted id. On a
            // refusal the owner still holds the id until it calls forget(id).
            if (onAnswer) onAnswer(id, granted);
        });
        return id;
    };
    b.release = [this](std::uint32_t id) {
        // An id is in at most one of the two collections. Removing it from pending_ makes a late
        // grant be dropped on arrival; removing it from held_ ends a granted one.
        pending_.erase(id);
        held_.erase(id);  // closes the descriptor
        return true;
    };
    return b;
}

// --- display ------------------------------------------------------------------------------

DisplayInhibitor::DisplayInhibitor(std::string display, QDBusConnection sessionBus)
    : display_(std::move(display)), bus_(std::move(sessionBus)) {}

DisplayInhibitor::~DisplayInhibitor() {
    *alive_ = false;
    // NoBlock sends each cookie back without waiting for an answer, so destruction does not stall
    // on the session bus.
    for (const auto& [id, cookie] : cookies_) {
        auto call = QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"));
        call << cookie;
        bus_.call(call, QDBus::NoBlock);
    }
    if (xSuspended_) suspendX(false);
}

void DisplayInhibitor::suspendX(bool on) {
    // The connection is opened on first need and then kept, because the server ties a suspension
    // to the client that asked and lifts it when that client disconnects.
    if (on && !x_) x_ = X11Connection::open(display_);
    if (!x_) {
        if (on) log().error("no X display to keep the screen on");
        return;
    }
    int event = 0;
    int error = 0;
    if (!XScreenSaverQueryExtension(x_->display(), &event, &error)) return;
    XScreenSaverSuspend(x_->display(), on ? True : False);
    // Xlib buffers requests, and no later call here would push this one out to the server.
    XFlush(x_->display());
    // Set only once the request was made. The server counts suspensions per client, so callers
    // check this flag to keep each on matched by one off.
    xSuspended_ = on;
}

// Sorts an Inhibit answer into one of three outcomes: released in the meantime, cookie received,
// or refused. A refusal keeps the same id valid and moves it to the X fallback, so the holder
// notices no change.
void DisplayInhibitor::finished(std::uint32_t id, const QDBusMessage& reply) {
    if (!pending_.erase(id)) {
        // Released before the answer: give the cookie back.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            auto call =
                QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"));
            call << reply.arguments().first().toUInt();
            bus_.call(call, QDBus::NoBlock);
        }
        return;
    }
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        cookies_[id] = reply.arguments().first().toUInt();
        return;
    }
    // The X suspension is shared: the first holder switches it on and the last one to leave
    // switches it off.
    xHolders_.insert(id);
    if (!xSuspended_) suspendX(true);
}

HostKeepAwakeBackend DisplayInhibitor::backend() {
    HostKeepAwakeBackend b;
    b.acquire = [this]() -> std::optional<std::uint32_t> {
        const std::uint32_t id = ++counter_;
        // With no session bus the X fallback is taken directly, and the id is still returned.
        if (!bus_.isConnected()) {
            xHolders_.insert(id);
            if (!xSuspended_) suspendX(true);
            return id;
        }
        pending_.insert(id);
        auto call = QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("Inhibit"));
        call << QStringLiteral("Morlane") << QStringLiteral("Quillbox active remote access");
        callDBusAsync(this, bus_, call, [this, id](const QDBusPendingCall& answer) { finished(id, answer.reply()); });
        return id;
    };
    b.release = [this](std::uint32_t id) {
        pending_.erase(id);
        if (const auto it = cookies_.find(id); it != cookies_.end()) {
            auto call =
                QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"));
            call << it->second;
            // When the message cannot be sent the cookie stays in the map, so the next attempt by
            // HostKeepAwake finds it again.
            if (!bus_.send(call)) return false;
            cookies_.erase(it);
        }
        // With ids 1 and 2 both on the fallback, releasing 1 leaves {2} and the suspension stays;
        // releasing 2 empties the set and lifts it.
        if (xHolders_.erase(id) && xHolders_.empty() && xSuspended_) suspendX(false);
        return true;
    };
    return b;
}

// --- battery ------------------------------------------------------------------------------

HostBatteryWatch::HostBatteryWatch(std::shared_ptr<const HostPowerSourceReading> power, QDBusConnection systemBus)
    : power_(std::move(power)), bus_(std::move(systemBus)) {
    refresh();
}

HostBatteryWatch::~HostBatteryWatch() {
    if (following_) {
        bus_.disconnect(kUPower, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                        QStringLiteral("PropertiesChanged"), this, SLOT(propertiesChanged(QDBusMessage)));
    }
}

void HostBatteryWatch::refresh() { onBattery_ = onBattery(power_->snapshot()); }

bool HostBatteryWatch::start() {
    // The source is chosen on the first call only; later calls just return whether notices are
    // being followed.
    if (!started_) {
        started_ = true;
        // The host's shared reading tells when it changed; any other reading is read afresh on
        // UPower's notices.
        if (const auto* reading = dynamic_cast<const UPowerPowerReading*>(power_.get())) {
            following_ = static_cast<bool>(
                connect(reading, &UPowerPowerReading::changed, this, [this] { propertiesChanged(QDBusMessage()); }));
            // Read again after subscribing, so a switch between construction and the subscription
            // is not missed.
            refresh();
            return following_;
        }
        // Asked once, at start-up.
        const bool upower = bus_.isConnected() && bus_.interface() && bus_.interface()->isServiceRegistered(kUPower);
        if (upower) {
            // The empty path matches every object of the service, so notices from each power
            // device arrive, not just those from one.
            following_ = bus_.connect(kUPower, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                      QStringLiteral("PropertiesChanged"), this, SLOT(propertiesChanged(QDBusMessage)));
        }
        refresh();
    }
    return following_;
}

// The notice's content is ignored and the source read afresh. A battery falling from 80 to 79
// percent also sends a notice, but onBattery stays true and onChange is not called.
void HostBatteryWatch::propertiesChanged(const QDBusMessage&) {
    const bool now = onBattery(power_->snapshot());
    if (now == onBattery_) return;
    // Stored before the callback, so onChange sees the new value through onBattery().
    onBattery_ = now;
    if (onChange) onChange();
}

// --- display wake -------------------------------------------------------------------------

HostDisplayWake::HostDisplayWake(std::string display, QDBusConnection sessionBus, std::function<void()> dpmsOn)
    : display_(std::move(display)), bus_(std::move(sessionBus)), dpmsOn_(std::move(dpmsOn)) {}

// Without a bus, done runs before this returns; otherwise it runs from the answer handler. In both
// cases any X fallback has finished first.
void HostDisplayWake::wake(std::function<void()> done) {
    if (!bus_.isConnected()) {
        wakeX();
        if (done) done();
        return;
    }
    auto call =
        QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("SimulateUserActivity"));
    callDBusAsync(this, bus_, call, [this, done](const QDBusPendingCall& answer) {
        if (answer.isError()) wakeX();
        if (done) done();
    });
}

void HostDisplayWake::wakeX() {
    // A fresh connection for each wake, closed when x leaves scope.
    const auto x = X11Connection::open(display_);
    if (!x) return;
    XResetScreenSaver(x->display());
    if (dpmsOn_) {
        dpmsOn_();
    } else {
        int event = 0;
        int error = 0;
        if (DPMSQueryExtension(x->display(), &event, &error) && DPMSCapable(x->display())) {
            DPMSForceLevel(x->display(), DPMSModeOn);
        }
    }
    // Waits until the server has handled the requests, so they take effect before the connection
    // closes and before done runs.
    XSync(x->display(), False);
}

}  // namespace morlane
