#include "RemoteHost/Views/CouchPanel.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

constexpr qreal kCornerRadius = 20;
constexpr int kSpacing = 12;
constexpr qreal kDotSize = 8;
constexpr int kTextPixels = 15;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

}  // namespace

QPoint couchPanelOrigin(const QRect& mainMonitor, const QSize& panel) {
    if (mainMonitor.isEmpty()) return {0, 0};
    const double midX = mainMonitor.x() + mainMonitor.width() / 2.0;
    const double x = midX - panel.width() / 2.0;
    const double y = mainMonitor.y() + 0.15 * mainMonitor.height();
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

CouchPanelView::CouchPanelView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(kSpacing);
    row->setContentsMargins(24, 16, 24, 16);
    row->setSizeConstraint(QLayout::SetFixedSize);  // the panel grows to fit the line
    auto* dot = new HostLiveDot(kDotSize, false, this);
    row->addWidget(dot, 0, Qt::AlignVCenter);
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromUtf8(CouchPanelText::sentence));
    label->setWordWrap(false);
    QFont font = label->font();
    font.setPixelSize(kTextPixels);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Palette::bone);
    label->setPalette(palette);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(label, 0, Qt::AlignVCenter);
    // One accessible element: the sentence.
    setAccessibleName(QString::fromUtf8(CouchPanelText::sentence));
}

void CouchPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(outer, kCornerRadius, kCornerRadius);
    painter.fillPath(shape, HostTheme::popoverBackground);
    // The border stroked inside the shape, 1 pt wide.
    QPen pen(Palette::line2, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(outer.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5, kCornerRadius - 0.5);
}

CouchPanel::CouchPanel(Executor& main, std::function<std::optional<QRect>()> mainMonitor)
    : main_(main), mainMonitor_(std::move(mainMonitor)) {}

CouchPanel::~CouchPanel() {
    *alive_ = false;
    hideTask_.cancel();
}

void CouchPanel::make() {
    window_ = std::make_unique<CouchPanelView>();
    // Outside the window manager's care (override-redirect): a managed window, however "above",
    // stays below a focused full-screen window under window managers that stack full-screen
    // windows in a layer of their own (openbox), and would be kept to one workspace by those
    // without a sticky state. The hints below still say what the panel is.
    window_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                            Qt::X11BypassWindowManagerHint);
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->setAttribute(Qt::WA_TranslucentBackground);
    window_->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    window_->setWindowTitle(QString::fromUtf8(CouchPanelText::title));
    window_->adjustSize();
    window_->setFixedSize(window_->sizeHint());
    markAllWorkspaces();
}

void CouchPanel::markAllWorkspaces() {
    // On every workspace and above full-screen windows: _NET_WM_STATE STICKY and ABOVE before the
    // window is mapped (Qt merges its own states into these), and _NET_WM_DESKTOP "all" for window
    // managers that keep no sticky state (openbox). A window manager that runs is asked again once
    // the window is mapped (see show()).
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !window_) return;
    xcb_connection_t* c = x11->connection();
    const auto window = static_cast<xcb_window_t>(window_->winId());
    const xcb_atom_t states[] = {internAtom(c, "_NET_WM_STATE_STICKY"), internAtom(c, "_NET_WM_STATE_ABOVE")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, states);
    // A notification (Qt writes its tool window as a utility).
    const xcb_atom_t type = internAtom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &type);
    const std::uint32_t all = 0xFFFFFFFFu;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &all);
    xcb_flush(c);
}

void CouchPanel::show() {
    hideTask_.cancel();
    if (!window_) make();
    const QRect monitor = mainMonitor_ ? mainMonitor_().value_or(QRect()) : QRect();
    window_->move(couchPanelOrigin(monitor, window_->size()));
    const bool wasVisible = window_->isVisible();
    window_->show();
    window_->raise();
    if (!wasVisible) {
        if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
            x11 && x11->connection()) {
            xcb_connection_t* c = x11->connection();
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
            for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE"}) {
                xcb_client_message_event_t message{};
                message.response_type = XCB_CLIENT_MESSAGE;
                message.format = 32;
                message.window = static_cast<xcb_window_t>(window_->winId());
                message.type = state;
                message.data.data32[0] = 1;  // add
                message.data.data32[1] = internAtom(c, name);
                message.data.data32[3] = 1;  // from an application
                xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&message));
            }
            xcb_flush(c);
        }
    }
    // Qt 6.4 has no announcement event: an alert on the panel, whose name is the sentence.
    QAccessibleEvent alert(window_.get(), QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    hideTask_ = main_.postAfter(showFor, [this, alive = std::weak_ptr<bool>(alive_)] {
        const auto live = alive.lock();
        if (!live || !*live) return;
        if (window_) window_->hide();
    });
}

void CouchPanel::hide() {
    hideTask_.cancel();
    hideTask_ = TimerHandle();
    if (window_) window_->hide();
}

bool CouchPanel::visible() const { return window_ && window_->isVisible(); }

}  // namespace morlane
