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
    closedAt_.invalidate();
}

void HostPopoverWindow::fitToContent() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const int available = s ? s->availableGeometry().height() : 10000;
    const int content = view_->heightForWidth(L::width);
    view_->resize(L::width, content);
    setFixedHeight(std::min(content, available));
}

void HostPopoverWindow::showAt(const QRect& icon) {
    fitToContent();
    const QPoint cursor = QCursor::pos();
    QScreen* s = QGuiApplication::screenAt(icon.isEmpty() ? cursor : icon.center());
    if (!s) s = QGuiApplication::primaryScreen();
    const QRect placed = L::placement(icon, cursor, s->geometry(), s->availableGeometry(), size());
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
