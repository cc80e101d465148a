/*
 * Decides when the halftone art may move and paints it. HostMotionPreferences gathers the
 * desktop's motion, colour scheme and power settings over D-Bus and emits changed() when an
 * effective answer flips. HostArtBackdrop combines that with its owner's window state in
 * reconsider(), which starts or stops the frame timer; each tick asks the owner to repaint, and
 * the owner's paint event calls paint(). While it is not running, the art is one fixed still
 * frame. HostArtView is a ready-made owner.
 */
#include "RemoteHost/Views/HostArt.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QWindow>
#include <chrono>
#include <xcb/xcb.h>

#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString gnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

struct PowerService {
    const char* service;
    const char* path;
    const char* interface;
};
// Both names are subscribed to and asked, so either one is enough; a name that nobody answers
// gives an error reply, which is ignored.
constexpr PowerService powerServices[] = {
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles", "org.freedesktop.UPower.PowerProfiles"},
};

// The portal's Read answers a variant inside a variant.
QVariant unwrap(QVariant value) {
    // A loop because the depth differs: a Read reply has an extra layer, while a value from the
    // change signal may already be bare and passes through untouched.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

}  // namespace

// Created on first use and never deleted, so no destructor runs at program exit. It belongs to the
// thread of the first call, whose event loop must run for the D-Bus answers to arrive.
HostMotionPreferences& HostMotionPreferences::shared() {
    static auto* instance = new HostMotionPreferences;
    return *instance;
}

// Returns before any answer is in: the getters give their defaults first, and changed() reports
// later differences. The two buses are independent, so a missing one merely leaves its settings at
// their defaults.
HostMotionPreferences::HostMotionPreferences() {
    auto session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        // The slot's QDBusVariant is looked up by name when connecting; Qt registers the name
        // only on first use, and until then the connection is refused without a word.
        qRegisterMetaType<QDBusVariant>();
        // Subscribed before the first reads, so a change made between the two steps is not missed.
        session.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), this,
                        SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
        readPortal(appearance, QStringLiteral("reduced-motion"));
        readPortal(appearance, QStringLiteral("color-scheme"));
        readPortal(gnomeInterface, QStringLiteral("enable-animations"));
    }
    auto system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        for (const auto& s : powerServices) {
            system.connect(QString::fromLatin1(s.service), QString::fromLatin1(s.path), properties,
                           QStringLiteral("PropertiesChanged"), this,
                           SLOT(powerPropertiesChanged(QString, QVariantMap, QStringList)));
            readPowerProfile(QString::fromLatin1(s.service), QString::fromLatin1(s.path), QString::fromLatin1(s.interface));
        }
    }
}

// The appearance setting outranks GNOME's once it is known, even when it says no preference.
// Reduced-motion 0 with enable-animations false gives false; with no reduced-motion answer, the
// same enable-animations value gives true. With neither known, motion is allowed.
bool HostMotionPreferences::reduceMotion() const {
    if (appearanceReduced_) return *appearanceReduced_;
    return gnomeAnimations_ && !*gnomeAnimations_;
}

// Asks without blocking and waits at most 2000 ms. An error or timeout leaves the setting as it
// was.
void HostMotionPreferences::readPortal(const QString& group, const QString& key) {
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("Read"));
    call << group << key;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key] {
        watcher->deleteLater();
        const QDBusPendingReply<QVariant> reply = *watcher;
        if (reply.isValid()) takePortalValue(group, key, reply.value());
    });
}

// Both the first reads and the change signals end here. The effective answer is taken before and
// after storing, so changed() is emitted when the result differs, not whenever a value arrives.
void HostMotionPreferences::takePortalValue(const QString& group, const QString& key, const QVariant& raw) {
    const bool before = reduceMotion();
    const QVariant value = unwrap(raw);
    if (group == appearance && key == QLatin1String("color-scheme")) {
        bool ok = false;
        const uint v = value.toUInt(&ok);
        if (!ok || colorScheme_ == v) return;
        // A new number that leaves prefersLight() the same is stored without a signal.
        const bool lightBefore = prefersLight();
        colorScheme_ = v;
        if (prefersLight() != lightBefore) emit changed();
        return;
    }
    if (group == appearance && key == QLatin1String("reduced-motion")) {
        // 0: no preference, 1: reduced.
        bool ok = false;
        const uint v = value.toUInt(&ok);
        // A number other than 1 still fills the optional, and from then on GNOME's setting is no
        // longer consulted.
        if (ok) appearanceReduced_ = v == 1;
    } else if (group == gnomeInterface && key == QLatin1String("enable-animations")) {
        // Other types are ignored, since toBool() would turn them into an answer too.
        if (value.metaType().id() == QMetaType::Bool) gnomeAnimations_ = value.toBool();
    } else {
        // The portal's signal covers settings of other groups as well; they stop here.
        return;
    }
    if (reduceMotion() != before) emit changed();
}

void HostMotionPreferences::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    takePortalValue(group, key, value.variant());
}

void HostMotionPreferences::readPowerProfile(const QString& service, const QString& path, const QString& interface) {
    auto call = QDBusMessage::createMethodCall(service, path, properties, QStringLiteral("Get"));
    call << interface << QStringLiteral("ActiveProfile");
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, service] {
        watcher->deleteLater();
        const QDBusPendingReply<QVariant> reply = *watcher;
        if (reply.isValid()) takePowerProfile(service, unwrap(reply.value()).toString());
    });
}

// The signal also arrives when other properties change, and then has no ActiveProfile entry. The
// interface name tells which of the services sent it.
void HostMotionPreferences::powerPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    const auto it = changed.find(QStringLiteral("ActiveProfile"));
    if (it == changed.end()) return;
    for (const auto& s : powerServices)
        if (interface == QLatin1String(s.interface)) takePowerProfile(QString::fromLatin1(s.service), unwrap(*it).toString());
}

// The last profile is kept per service, and one "power-saver" is enough: "power-saver" from one
// and "balanced" from the other still means low power. changed() follows only when that combined
// answer flips.
void HostMotionPreferences::takePowerProfile(const QString& service, const QString& profile) {
    profiles_[service] = profile;
    bool low = false;
    for (const auto& [name, p] : profiles_) low = low || p == QLatin1String("power-saver");
    if (low == lowPower_) return;
    lowPower_ = low;
    emit changed();
}

// ---------------------------------------------------------------------------------------------

HostArtBackdrop::HostArtBackdrop(QWidget* owner, HalftoneStyle style, bool animated, HalftoneScene scene)
    : QObject(owner), owner_(owner), style_(std::move(style)), animated_(animated), scene_(std::move(scene)),
      origin_(clockNow()) {
    timer_.setInterval(frameIntervalMs);
    timer_.setTimerType(Qt::PreciseTimer);
    // A tick only requests a repaint; the owner's paint event has to call paint() for a frame to
    // appear.
    connect(&timer_, &QTimer::timeout, owner_, qOverload<>(&QWidget::update));
    owner_->installEventFilter(this);
    owner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&HostMotionPreferences::shared(), &HostMotionPreferences::changed, this, &HostArtBackdrop::reconsider);
    // This filter sees the native events of the whole application, so nativeEventFilter() has to
    // pick out those of its own window.
    QCoreApplication::instance()->installNativeEventFilter(this);
    watchWindow();
    reconsider();
}

HostArtBackdrop::~HostArtBackdrop() {
    // The application object may already be gone when the backdrop is destroyed.
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

// Seconds on the steady clock, which changes to the system time do not disturb.
double HostArtBackdrop::clockNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void HostArtBackdrop::setAnimated(bool animated) {
    animated_ = animated;
    reconsider();
    owner_->update();
}

void HostArtBackdrop::setScene(HalftoneScene scene) {
    scene_ = std::move(scene);
    owner_->update();
}

void HostArtBackdrop::setRipples(std::vector<HalftoneRipple> ripples) {
    ripples_ = std::move(ripples);
    // A still frame is drawn without ripples, so there is nothing to repaint; the new ones are
    // kept for when the art runs.
    if (running_) owner_->update();
}

// Being shown is not enough: the native window must exist and be exposed, which it is not while
// unmapped.
bool HostArtBackdrop::windowVisible() const {
    const QWidget* window = owner_->window();
    if (!owner_->isVisible() || window->isMinimized()) return false;
    const QWindow* handle = window->windowHandle();
    return handle && handle->isExposed();
}

// Moves the event filter to the owner's current top-level window. obscured_ described the previous
// window, so it starts afresh.
void HostArtBackdrop::watchWindow() {
    QWidget* window = owner_->window();
    if (window == watchedWindow_) return;
    // The owner keeps its own filter when it was its own window (made without a parent).
    if (watchedWindow_ && watchedWindow_ != owner_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window;
    obscured_ = false;
    if (window != owner_) window->installEventFilter(this);
}

// The one place that starts or stops the animation. It may be called at any time and as often as
// needed, because the repaint and runningChanged() happen only when the state flips. On stopping,
// that repaint replaces the last moving frame with the still one.
void HostArtBackdrop::reconsider() {
    const auto& preferences = HostMotionPreferences::shared();
    // An unmapped window learns its visibility afresh from the server when it is mapped again.
    if (!windowVisible()) obscured_ = false;
    const bool run = animated_ && windowVisible() && !obscured_ && !preferences.reduceMotion() && !preferences.lowPower();
    if (run) {
        if (!timer_.isActive()) timer_.start();
    } else {
        timer_.stop();
    }
    if (run == running_) return;
    running_ = run;
    owner_->update();
    emit runningChanged(run);
}

bool HostArtBackdrop::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ParentChange:
        if (watched == owner_) watchWindow();
        reconsider();
        break;
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
        // The owner may have been put into its window through an ancestor, which sends the owner
        // no ParentChange: look at its window again whenever it is shown.
        if (event->type() == QEvent::Show && watched == owner_) watchWindow();
        if (event->type() == QEvent::Show && watched == owner_->window()) {
            // Expose changes (unmapped by the window manager, say) reach the native window only.
            if (QWindow* handle = owner_->window()->windowHandle(); handle && handle != watchedHandle_) {
                // A window can get a new native handle, so the filter is moved from the old one.
                if (watchedHandle_) watchedHandle_->removeEventFilter(this);
                watchedHandle_ = handle;
                handle->installEventFilter(this);
            }
        }
        // winId() creates the native window if there is none yet, so the id is valid for the
        // request below.
        if (event->type() == QEvent::Show && watched == owner_->window() && owner_->window()->winId()) {
            // Ask the X server for visibility changes of the top-level window; Qt may not.
            auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
            // Other platforms (offscreen among them) may offer the interface without a connection.
            xcb_connection_t* c = QGuiApplication::platformName() == QLatin1String("xcb") && x11 ? x11->connection() : nullptr;
            if (c) {
                const auto id = static_cast<xcb_window_t>(owner_->window()->winId());
                auto cookie = xcb_get_window_attributes(c, id);
                if (auto* reply = xcb_get_window_attributes_reply(c, cookie, nullptr)) {
                    if (!(reply->your_event_mask & XCB_EVENT_MASK_VISIBILITY_CHANGE)) {
                        // Setting the mask replaces all of this client's selection on the window,
                        // so the existing bits are kept; without them Qt would stop receiving its
                        // own events.
                        const uint32_t mask = reply->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
                        xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &mask);
                        xcb_flush(c);
                    }
                    // xcb allocates the reply and leaves freeing it to the caller.
                    free(reply);
                }
            }
        }
        // The filter runs before the watched object handles the event, so its state may still be
        // the old one. The decision is put off to the next turn of the event loop, and dropped if
        // the backdrop is destroyed first.
        QTimer::singleShot(0, this, &HostArtBackdrop::reconsider);
        break;
    default: break;
    }
    return false;
}

bool HostArtBackdrop::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client and is masked off: 0x8f and 0x0f both give
    // 15, the visibility event.
    if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY) return false;
    const auto* visibility = static_cast<const xcb_visibility_notify_event_t*>(message);
    const QWidget* window = owner_->window();
    // internalWinId(), unlike winId(), does not create a native window as a side effect.
    if (!window->internalWinId() || visibility->window != static_cast<xcb_window_t>(window->internalWinId())) return false;
    // A partly covered window still counts as visible and keeps its animation.
    obscured_ = visibility->state == XCB_VISIBILITY_FULLY_OBSCURED;
    reconsider();
    return false;
}

// Time counts from construction and is not paused: art stopped at 10 s and resumed at 25 s
// continues at 25. When still, time is 0, now is origin_ and the ripples are left out, so repaints
// give the same moment.
void HostArtBackdrop::paint(QPainter& painter, QSizeF size) {
    const double now = running_ ? clockNow() : origin_;
    const double time = running_ ? now - origin_ : 0.0;
    renderer_.draw(painter, size, time, now, style_, running_ ? ripples_ : noRipples_, scene_);
    emit frameDrawn();
}

// ---------------------------------------------------------------------------------------------

HostArtView::HostArtView(HalftoneStyle style, bool animated, HalftoneScene scene, QWidget* parent)
    : QWidget(parent), backdrop_(new HostArtBackdrop(this, std::move(style), animated, std::move(scene))) {
    connect(backdrop_, &HostArtBackdrop::frameDrawn, this, &HostArtView::frameDrawn);
}

void HostArtView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::void_);
    backdrop_->paint(painter, QSizeF(size()));
}

// Fields not named here keep the defaults of HalftoneStyle. Designated initialisers must follow
// the order in which the struct declares its fields.
HalftoneStyle HostArtView::stripStyle() {
    return {.cell = 2,
            .dotScale = 1.1,
            .dust = 0,
            .bone = Palette::bone,
            .ember = Palette::ember,
            .emberMid = QColor::fromRgbF(0.97f, 0.65f, 0.5f)};
}

// Only place and time vary between taps. The date should be on the clock of clockNow(), which
// paint() passes along with the ripples.
HalftoneRipple HostArtView::tapRipple(QPointF centre, double date) {
    return {.center = centre, .date = date, .strength = 1.1, .speed = 220, .width = 16, .life = 0.9, .ember = 0.9, .push = 4};
}

}  // namespace morlane
