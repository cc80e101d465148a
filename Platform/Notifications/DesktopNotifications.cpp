/*
 * Talks to the desktop over the session bus without waiting for answers. A notification takes two
 * calls in a row: notify() asks for the server's capabilities, and its answer leads to send(),
 * which posts the text and passes the new id on. Clicks come back as a signal and go to handler_
 * with that id. reveal() is independent of this and asks the file manager instead.
 */
#include "Platform/Notifications/DesktopNotifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "Platform/Qt/AsyncDBusCall.hpp"

namespace morlane {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

// The slot is found by its text signature at run time, so renaming onActionInvoked or changing its
// parameters breaks the connection without a compile error.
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
    callDBusAsync(this, QDBusConnection::sessionBus(), ask,
                  [this, request, posted = std::move(posted)](const QDBusPendingCall& answer) mutable {
                      QDBusPendingReply<QStringList> capabilities = answer;
                      // Without an answer, escaping is the safe side: markup never reaches a reader.
                      const bool markup =
                          capabilities.isError() || capabilities.value().contains(QStringLiteral("body-markup"));
                      send(request, markup, std::move(posted));
                  });
}

void DesktopNotifications::send(const Request& request, bool escapeBody, std::function<void(std::uint32_t)> posted) {
    QStringList actions;
    // The protocol wants one flat list with keys and titles in turn: actions open/"Open" and
    // show/"Show" become open, Open, show, Show.
    for (const auto& a : request.actions) actions << QString::fromStdString(a.key) << QString::fromStdString(a.title);
    QVariantMap hints;
    if (!request.category.empty()) hints.insert(QStringLiteral("category"), QString::fromStdString(request.category));
    QString body = QString::fromStdString(request.body);
    if (escapeBody) body = body.toHtmlEscaped();
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Order and types must match the Notify signature, hence the explicit uint and int. The 0
    // replaces no earlier notification, and -1 leaves the display time to the server.
    message << QString::fromStdString(appName_) << uint(0) << QString() << QString::fromStdString(request.summary) << body
            << actions << hints << int(-1);
    callDBusAsync(this, QDBusConnection::sessionBus(), message, [posted = std::move(posted)](const QDBusPendingCall& answer) {
        QDBusPendingReply<uint> reply = answer;
        // posted runs only on success, and may be empty; after a failed call the caller hears
        // nothing.
        if (!reply.isError() && posted) posted(reply.value());
    });
}

// The signal can also report notifications of other applications, so the handler has to compare
// the id with those it received through posted.
void DesktopNotifications::onActionInvoked(uint id, const QString& key) {
    if (handler_) handler_(id, key.toStdString());
}

void DesktopNotifications::reveal(const std::filesystem::path& file) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    message << QStringList{url.toString()} << QString();
    // If the call fails, for instance because no file manager offers this interface, the
    // containing folder is opened without selecting the file. The folder is captured by value, so
    // the callback uses nothing of this object.
    callDBusAsync(nullptr, QDBusConnection::sessionBus(), message, [folder = file.parent_path()](const QDBusPendingCall& answer) {
        if (answer.isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    });
}

}  // namespace morlane
