#include "Platform/Notifications/DesktopNotifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace morlane {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

DesktopNotifications::DesktopNotifications(std::string appName) : appName_(std::move(appName)) {
    QDBusConnection::sessionBus().connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                          SLOT(onActionInvoked(uint, QString)));
}

DesktopNotifications::~DesktopNotifications() {
    QDBusConnection::sessionBus().disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                             SLOT(onActionInvoked(uint, QString)));
}

void DesktopNotifications::notify(const Request& request, std::function<void(std::uint32_t)> posted) {
    // The body is plain text. Servers that read markup in it (the "body-markup" capability)
    // get it escaped, so that a file name like "<b>x</b>" shows as written; others get it as
    // it is. Asked before each notification: the server may have been replaced meanwhile.
    auto ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* asked = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ask), this);
    connect(asked, &QDBusPendingCallWatcher::finished, this,
            [this, request, posted = std::move(posted)](QDBusPendingCallWatcher* w) mutable {
                QDBusPendingReply<QStringList> capabilities = *w;
                // Without an answer, escaping is the safe side: markup never reaches a reader.
                const bool markup = capabilities.isError() || capabilities.value().contains(QStringLiteral("body-markup"));
                send(request, markup, std::move(posted));
                w->deleteLater();
            });
}

void DesktopNotifications::send(const Request& request, bool escapeBody, std::function<void(std::uint32_t)> posted) {
    QStringList actions;
    for (const auto& a : request.actions) actions << QString::fromStdString(a.key) << QString::fromStdString(a.title);
    QVariantMap hints;
    if (!request.category.empty()) hints.insert(QStringLiteral("category"), QString::fromStdString(request.category));
    QString body = QString::fromStdString(request.body);
    if (escapeBody) body = body.toHtmlEscaped();
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    message << QString::fromStdString(appName_) << uint(0) << QString() << QString::fromStdString(request.summary) << body
            << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [posted = std::move(posted)](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        if (!reply.isError() && posted) posted(reply.value());
        w->deleteLater();
    });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& key) {
    if (handler_) handler_(id, key.toStdString());
}

void DesktopNotifications::reveal(const std::filesystem::path& file) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    message << QStringList{url.toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder = file.parent_path()](QDBusPendingCallWatcher* w) {
        if (w->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
        w->deleteLater();
    });
}

}  // namespace morlane
