/*
 * Builds the window that offers a link and wires its buttons to the callbacks the caller hands to
 * show(). Nothing here opens or copies the link by itself: a click runs the caller's callback, and
 * openLink() is a separate helper. window_ refers to the panel from the end of show() until
 * close() drops it, and destruction goes through close() too.
 */
#include "RemoteHost/Transfer/QtLinkOfferPanel.hpp"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

namespace morlane {

QtLinkOfferPanel::~QtLinkOfferPanel() { close(); }

void QtLinkOfferPanel::show(const std::string& url, Buttons buttons) {
    auto* window = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setWindowTitle(QStringLiteral("Link from your iPhone"));
    window->setFixedWidth(360);
    auto* stack = new QVBoxLayout(window);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString host = parsed.host(QUrl::FullyEncoded);
    auto* headline = new QLabel(host.isEmpty() ? QString::fromStdString(url) : host);
    QFont font = headline->font();
    font.setBold(true);
    headline->setFont(font);
    // Otherwise markup inside the link could be rendered as rich text.
    headline->setTextFormat(Qt::PlainText);
    stack->addWidget(headline);
    auto* caption = new QLabel(QStringLiteral("Morlane doesn\u2019t open or copy links by itself."));
    caption->setWordWrap(true);
    caption->setEnabled(false);
    stack->addWidget(caption);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* dismissButton = new QPushButton(QStringLiteral("Dismiss"));
    dismissButton->setObjectName(QStringLiteral("morlane.link.dismiss"));
    row->addWidget(dismissButton);
    // Without a copy callback this button is left out; Open and Dismiss are shown regardless and
    // do nothing when their callback is empty.
    if (buttons.copy) {
        auto* copyButton = new QPushButton(QStringLiteral("Copy"));
        copyButton->setObjectName(QStringLiteral("morlane.link.copy"));
        row->addWidget(copyButton);
        QObject::connect(copyButton, &QPushButton::clicked, window, [copy = std::move(buttons.copy)] { copy(); });
    }
    auto* openButton = new QPushButton(QStringLiteral("Open"));
    openButton->setObjectName(QStringLiteral("morlane.link.open"));
    openButton->setDefault(true);
    row->addWidget(openButton);
    stack->addLayout(row);
    QObject::connect(openButton, &QPushButton::clicked, window, [open = std::move(buttons.open)] {
        if (open) open();
    });
    QObject::connect(dismissButton, &QPushButton::clicked, window, [dismiss = std::move(buttons.dismiss)] {
        if (dismiss) dismiss();
    });
    window->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // right() is the last column inside the area: for 1920 columns from 0 it is 1919, so the
        // 360 wide panel starts at 1919 - 360 - 16 = 1543.
        window->move(area.right() - window->width() - 16, area.top() + 16);
    }
    window_ = window;
    window->show();
    window->raise();
}

// Hides at once but deletes later, so a button's callback may call this while its click is still
// being delivered. A second call finds window_ empty and does nothing.
void QtLinkOfferPanel::close() {
    if (QWidget* window = window_) {
        window_.clear();
        window->hide();
        window->deleteLater();
    }
}

LinkOfferPanelFactory QtLinkOfferPanel::factory() {
    return [] { return std::make_unique<QtLinkOfferPanel>(); };
}

bool QtLinkOfferPanel::openLink(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace morlane
