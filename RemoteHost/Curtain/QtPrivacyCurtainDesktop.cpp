/*
 * Draws the curtain as opaque Qt windows and connects it to X11 and to Qt's screen signals. A
 * cover starts unmapped but already has its native id, appears when its alpha rises above 0 and is
 * gone for good after close(). Key presses and a lost place on top are passed on to the caller's
 * callbacks. Added, removed and resized screens all lead to screensChanged(), which calls the one
 * stored handler. Those connections hang on one watch object, so dropping it ends them together.
 */
#include "RemoteHost/Curtain/QtPrivacyCurtainDesktop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include "Foundation/Log.hpp"
#include "Foundation/PlatformWords.hpp"
#include "Platform/Capture/X11Screen.hpp"

namespace morlane {

namespace {

// The palette's colours the curtain uses.
constexpr std::uint32_t voidRgb = 0x050505;
const QColor voidColour(5, 5, 5);
const QColor boneColour(237, 232, 223);
const QColor ashColour(140, 135, 127);
const QColor emberColour(255, 91, 31);

class CoverWidget final : public QWidget {
public:
    explicit CoverWidget(PrivacyCurtainStyle style)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                               Qt::WindowDoesNotAcceptFocus),
          style_(style) {
        setWindowTitle(QStringLiteral("Morlane privacy curtain"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        // Qt doesn't erase the background of a widget marked like this, so paintEvent has to cover
        // every pixel itself, which is why it begins with a fill of the whole rectangle.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAutoFillBackground(false);
    }
    void setStyle(PrivacyCurtainStyle style) {
        style_ = style;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), voidColour);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto texts = privacyCurtainTexts(style_);
        QFont titleFont = font();
        titleFont.setPixelSize(28);
        titleFont.setWeight(QFont::DemiBold);
        QFont captionFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        captionFont.setPixelSize(15);
        const QFontMetrics titleMetrics(titleFont), captionMetrics(captionFont);
        const QString title = QString::fromUtf8(texts.title), caption = QString::fromUtf8(texts.caption);
        const QRect area = rect().adjusted(32, 32, -32, -32);
        // The 22 is the dot (10) plus the gap (12) before the title, so a long title is cut back
        // until the whole row fits between the margins.
        const int titleWidth = std::min(titleMetrics.horizontalAdvance(title), area.width() - 22);
        const int blockHeight = titleMetrics.height() + 12 + captionMetrics.height();
        const int top = area.center().y() - blockHeight / 2;
        // Centres dot, gap and title as one row. With the area's centre at x 960 and a title 400
        // wide, the row is 422 wide: the dot starts at 749, the title at 771.
        const int left = area.center().x() - (10 + 12 + titleWidth) / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(emberColour);
        painter.drawEllipse(QRect(left, top + titleMetrics.height() / 2 - 5, 10, 10));
        painter.setFont(titleFont);
        painter.setPen(boneColour);
        painter.drawText(QRect(left + 22, top, titleWidth, titleMetrics.height()), Qt::AlignCenter, title);
        painter.setFont(captionFont);
        painter.setPen(ashColour);
        // The caption may wrap to three lines, but blockHeight counts only one, so extra lines
        // grow downwards and the title keeps its place.
        painter.drawText(QRect(area.left(), top + titleMetrics.height() + 12, area.width(), captionMetrics.height() * 3),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, caption);
    }

private:
    PrivacyCurtainStyle style_;
};

QRect toQRect(const Rect& r) {
    return QRect(static_cast<int>(std::floor(r.minX())), static_cast<int>(std::floor(r.minY())),
                 static_cast<int>(std::ceil(r.width())), static_cast<int>(std::ceil(r.height())));
}

// Owns one cover widget until close(). After that the calls do nothing, windowID() returns 0 and
// frame() is empty, so a late call from the owner finds no dangling widget.
class QtCoverWindow final : public PrivacyCurtainWindow {
public:
    QtCoverWindow(const Rect& frame, PrivacyCurtainStyle style) : widget_(std::make_unique<CoverWidget>(style)) {
        setFrame(frame);
        widget_->winId();  // the native window exists from the start, so it can be excluded
    }
    ~QtCoverWindow() override { close(); }
    std::uint32_t windowID() const override { return widget_ ? static_cast<std::uint32_t>(widget_->winId()) : 0; }
    Rect frame() const override {
        const QRect g = widget_ ? widget_->geometry() : QRect();
        return Rect(g.x(), g.y(), g.width(), g.height());
    }
    void setFrame(const Rect& frame) override {
        if (widget_) widget_->setGeometry(toQRect(frame));
    }
    // Without a compositor a transparent window would still hide what lies under it, so
    // alpha 0 keeps the window unmapped.
    void setAlpha(double alpha) override {
        alpha_ = alpha;
        if (!widget_) return;
        widget_->setWindowOpacity(alpha);
        widget_->setVisible(alpha > 0);
        // Raised only after it is shown: the cover bypasses the window manager, so nothing else in
        // this class would bring it to the front.
        if (alpha > 0) widget_->raise();
    }
    void orderFront() override {
        if (widget_ && alpha_ > 0) widget_->raise();
    }
    void setStyle(PrivacyCurtainStyle style) override {
        if (widget_) widget_->setStyle(style);
    }
    // May be called more than once; the destructor calls it again after an explicit close.
    void close() override {
        if (!widget_) return;
        widget_->hide();
        widget_.reset();
    }

private:
    std::unique_ptr<CoverWidget> widget_;
    double alpha_ = 0;
};

}  // namespace

// Returns bare pointers that the caller doesn't own. CoverWidget reads them as UTF-8 at each
// paint, so a style change needs only a repaint to show its new texts.
PrivacyCurtainTexts privacyCurtainTexts(PrivacyCurtainStyle style) {
    switch (style) {
    case PrivacyCurtainStyle::sharing:
        return {platformLiteral("This Mac is being used remotely"), "Press Esc three times to lift"};
    case PrivacyCurtainStyle::away:
        return {"Away mode is on", platformLiteral("Touching the keyboard, mouse or trackpad locks this Mac")};
    case PrivacyCurtainStyle::awayLockFailed:
        return {"Away mode is on", platformLiteral("This Mac stays covered. Unlock it at the Mac to continue")};
    }
    return {"", ""};
}

// Members are initialised in the order the header declares them. displayName_ must stay ahead of
// keyMonitor_ and topmost_, which are built from it.
QtPrivacyCurtainDesktop::QtPrivacyCurtainDesktop(std::string displayName, std::shared_ptr<OwnPostLedger> ledger)
    : displayName_(std::move(displayName)), keyMonitor_(displayName_, std::move(ledger)), topmost_(displayName_) {}

// The watches and signal connections are stopped here, while the members still exist, because
// member destruction begins only after this body.
QtPrivacyCurtainDesktop::~QtPrivacyCurtainDesktop() {
    stopKeepingOnTop();
    stopKeyMonitor();
    stopScreenObserver();
}

// The frames are in Qt's own geometry units, the same ones setGeometry takes, so they can be
// handed to makeWindow() unchanged.
std::vector<Rect> QtPrivacyCurtainDesktop::screenFrames() {
    std::vector<Rect> frames;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        frames.emplace_back(g.x(), g.y(), g.width(), g.height());
    }
    return frames;
}

// Compares Qt's idea of the screens with the X server's, which can differ for a while during a
// display change. It opens a connection for each call, and a failure to connect counts as not
// settled.
bool QtPrivacyCurtainDesktop::screensSettled() {
    const auto connection = X11Connection::open(displayName_);
    if (!connection) return false;
    const auto monitors = X11Screen::monitors(*connection);
    for (QScreen* screen : QGuiApplication::screens()) {
        // The server counts pixels; Qt keeps a screen's corner in pixels but gives its size in
        // device-independent ones, half the monitor's at 2×.
        const QRect g = screen->geometry();
        const double ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
        // A 3840×2160 monitor at ratio 2 matches a Qt screen of 1920×1080 with the same corner.
        // The tolerance of under one unit absorbs the rounding of fractional ratios: 1366 / 1.5 is
        // 910.67, which matches 910 or 911.
        const bool matched = std::any_of(monitors.begin(), monitors.end(), [&](const X11Monitor& m) {
            return std::abs(m.x - g.x()) < 1 && std::abs(m.y - g.y()) < 1 && std::abs(m.width / ratio - g.width()) < 1 &&
                   std::abs(m.height / ratio - g.height()) < 1;
        });
        if (!matched) return false;
    }
    return true;
}

std::unique_ptr<PrivacyCurtainWindow> QtPrivacyCurtainDesktop::makeWindow(const Rect& frame, PrivacyCurtainStyle style) {
    return std::make_unique<QtCoverWindow>(frame, style);
}

// The press is repacked and handed to onKey on the monitor's own thread, so onKey must itself move
// to the main thread before it touches curtain state. A failed start is logged and returned as
// false.
bool QtPrivacyCurtainDesktop::startKeyMonitor(std::function<void(const LocalKeyPress&)> onKey) {
    std::string error;
    const bool started = keyMonitor_.start(
        [onKey = std::move(onKey)](const X11KeyPress& press) {
            onKey(LocalKeyPress{press.escape, press.timestamp, press.isRepeat, press.injected});
        },
        error);
    if (!started) Log("curtain").error("local key monitor: {}", {pub(error)});
    return started;
}

void QtPrivacyCurtainDesktop::stopKeyMonitor() { keyMonitor_.stop(); }

void QtPrivacyCurtainDesktop::startKeepingOnTop(std::set<std::uint32_t> windows, std::function<void()> onLost) {
    std::string error;
    // The void as the windows' own background: what a raise uncovers turns dark at once, not
    // only when the main thread repaints the cover.
    if (topmost_.start(std::move(windows), voidRgb, onLost, error)) return;
    Log("curtain").error("keeping the cover on top: {}", {pub(error)});
    // A failed start is reported as a lost place on top. This call happens on the caller's thread
    // before startKeepingOnTop() returns, so the caller's state must be ready for onLost by then.
    onLost();
}

void QtPrivacyCurtainDesktop::stopKeepingOnTop() { topmost_.stop(); }

// The object must be a QScreen, as the cast isn't checked, and screenWatch_ must already exist. As
// the connection's context it ends the connection when it is deleted.
void QtPrivacyCurtainDesktop::watchScreen(QObject* object) {
    auto* screen = static_cast<QScreen*>(object);
    QObject::connect(screen, &QScreen::geometryChanged, screenWatch_.get(), [this] { screensChanged(); });
}

void QtPrivacyCurtainDesktop::screensChanged() {
    // The handler may stop the observer (a lift tears everything down): it runs from a copy,
    // and the signal connections it ends go only once Qt has left them.
    const auto notify = onScreenChange_;
    if (!notify) return;
    // A depth and not a flag: a handler that runs an event loop can let a second signal in while
    // the first is still being delivered, and the inner return mustn't hide the outer call.
    ++notifying_;
    notify();
    --notifying_;
}

void QtPrivacyCurtainDesktop::startScreenObserver(std::function<void()> onChange) {
    // A second start replaces the first; otherwise the old connections would remain and each
    // change would be reported twice.
    stopScreenObserver();
    onScreenChange_ = std::move(onChange);
    screenWatch_ = std::make_unique<QObject>();
    auto* app = qGuiApp;
    QObject::connect(app, &QGuiApplication::screenAdded, screenWatch_.get(), [this](QScreen* screen) {
        // Watched before the handler runs, because the handler may stop the observer and leave
        // screenWatch_ null.
        watchScreen(screen);
        screensChanged();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, screenWatch_.get(), [this](QScreen*) { screensChanged(); });
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
}

void QtPrivacyCurtainDesktop::stopScreenObserver() {
    // Cleared first, so a signal that still arrives finds no handler in screensChanged().
    onScreenChange_ = nullptr;
    if (!screenWatch_) return;
    // Inside a notification the watch object may be the receiver Qt is delivering to, so its
    // deletion waits for the event loop. Its connections are cut by hand at once, since it
    // outlives this call. Releasing it leaves screenWatch_ empty, so the handler can start a new
    // observer straight away.
    if (notifying_ > 0) {
        QObject::disconnect(qGuiApp, nullptr, screenWatch_.get(), nullptr);
        for (QScreen* screen : QGuiApplication::screens()) QObject::disconnect(screen, nullptr, screenWatch_.get(), nullptr);
        screenWatch_.release()->deleteLater();
    } else {
        screenWatch_.reset();
    }
}

}  // namespace morlane
