#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

namespace morlane {

// Posts desktop notifications through the session bus service org.freedesktop.Notifications
// and reports the user's clicks on them. Lives on the main (Qt) thread; every bus call is
// asynchronous, so a slow or missing notification server never blocks that thread.
class DesktopNotifications final : public QObject {
    Q_OBJECT
public:
    struct Action {
        std::string key;    // "default" is the click on the notification itself
        std::string title;
    };
    struct Request {
        std::string summary;
        std::string body;  // plain text (escaped here for servers that read markup)
        std::vector<Action> actions;
        std::string category;  // the server's category hint; empty for none
    };
    // (notification the server numbered, action key)
    using ActionHandler = std::function<void(std::uint32_t id, const std::string& key)>;

    explicit DesktopNotifications(std::string appName);
    ~DesktopNotifications() override;

    // Posts one notification; `posted` receives the server's number for it (not called when
    // the server refuses or is missing).
    void notify(const Request& request, std::function<void(std::uint32_t)> posted);
    void setActionHandler(ActionHandler handler) { handler_ = std::move(handler); }

    // Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems);
    // opens its folder when no file manager answers.
    static void reveal(const std::filesystem::path& file);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& key);

private:
    void send(const Request& request, bool escapeBody, std::function<void(std::uint32_t)> posted);

    std::string appName_;
    ActionHandler handler_;
};

}  // namespace morlane
