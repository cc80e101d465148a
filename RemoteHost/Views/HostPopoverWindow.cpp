#include "RemoteHost/Views/HostPopoverWindow.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostTheme.hpp"

namespace morlane {

namespace L = HostPopoverLayout;

HostPopoverWindow::HostPopoverWindow(HostPopoverView* view)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), view_(view) {
    setWindowTitle(QStringLiteral("Morlane"));
    setFixedWidth(L::width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = scroll_->palette();
    palette.setColor(QPalette::Window, HostTheme::popoverBackground);
    scroll_->setPalette(palette);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(view_);
    layout->addWidget(scroll_);
    view_->setDismiss([this] { hide(); });
    view_->setRefit([this] {
        if (isVisible()) QMetaObject::invokeMethod(this, &HostPopoverWindow::fitToContent, Qt::QueuedConnection);
    });
    closedAt_.invalidate();
    // The view's layout asks again whenever its rows change or one of them changes its size.
    view_->installEventFilter(this);
}

void HostPopoverWindow::fitToContent() {
    const int content = view_->heightForWidth(L::width);
    if (view_->height() != content) view_->resize(L::width, content);
    if (!isVisible()) {
        QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
        setFixedHeight(std::min(content, s ? s->availableGeometry().height() : content));
        return;
    }
    // Open: placed again from the icon it opened from, so that a window under a tray at the top
    // grows downwards and one above a tray at the bottom grows upwards.
    const QRect placed = placement({L::width, content});
    if (placed.height() != height()) setFixedHeight(placed.height());
    if (placed.topLeft() != pos()) move(placed.topLeft());
}

QRect HostPopoverWindow::placement(QSize size) const {
    QScreen* s = QGuiApplication::screenAt(icon_.isEmpty() ? cursor_ : icon_.center());
    if (!s) s = QGuiApplication::primaryScreen();
    if (!s) return {pos(), size};
    return L::placement(icon_, cursor_, s->geometry(), s->availableGeometry(), size);
}

void HostPopoverWindow::showAt(const QRect& icon) {
    icon_ = icon;
    cursor_ = QCursor::pos();
    const int content = view_->heightForWidth(L::width);
    view_->resize(L::width, content);
    const QRect placed = placement({L::width, content});
    setFixedHeight(placed.height());
    move(placed.topLeft());
    show();
    markUtility();
    raise();
    activateWindow();
}

void HostPopoverWindow::toggleAt(const QRect& icon) {
    if (isVisible()) {
        hide();
        closedAt_.start();
        return;
    }
    // The click on the tray icon that took the activation away must not reopen it at once.
    if (closedAt_.isValid() && closedAt_.elapsed() < reopenGuardMs) return;
    showAt(icon);
}

bool HostPopoverWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowDeactivate:
            if (isVisible()) {
                hide();
                closedAt_.start();
            }
            break;
        default: break;
    }
    return QWidget::event(event);
}

bool HostPopoverWindow::eventFilter(QObject* watched, QEvent* event) {
    // The view's own layout has taken the request by now (a layout sees its widget's events
    // before the filters): its height for the width is the new one.
    if (watched == view_ && event->type() == QEvent::LayoutRequest && isVisible()) fitToContent();
    return QWidget::eventFilter(watched, event);
}

void HostPopoverWindow::keyPressEvent(QKeyEvent* event) {
    // Keys reach the window when no control inside the popover has the focus.
    if (view_->handleKey(event)) return;
    if (event->key() == Qt::Key_Escape) {
        hide();
        closedAt_.start();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HostPopoverWindow::markUtility() {
    // Qt marks a tool window as a utility that stays above; taskbars and pagers leave it out too.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    const xcb_atom_t state = atom("_NET_WM_STATE");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(winId());
        message.type = state;
        message.data.data32[0] = 1;  // add
        message.data.data32[1] = atom(name);
        message.data.data32[3] = 1;  // from an application
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(c);
}

}  // namespace morlane
