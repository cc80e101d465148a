#pragma once

#include <QObject>
#include <QRect>

#include <functional>
#include <memory>
#include <string_view>

#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace morlane {

class HostMenuBarLabel;

// The application's tray item: the brand mark for the host's state (animated by the glyph),
// "Morlane, " and the status title as its tooltip, a click that toggles the popover, and a menu
// for hosts that show one on every click. A tray that appears (or comes back) later still gets
// the item: Qt docks it again by itself.
class HostTray : public QObject {
public:
    struct Actions {
        // The click, with the icon's place on the screen (empty where the tray host does not
        // tell it: the popover then opens at the cursor).
        std::function<void(const QRect& icon)> toggle;
        std::function<void()> showMorlane;
        std::function<void()> setUp;
        std::function<void()> settings;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
    };

    HostTray(HostMenuBarGlyph& glyph, Actions actions, QObject* parent = nullptr);
    ~HostTray() override;

    // The state and title to show, and whether the item is shown at all.
    void update(HostMarkState state, std::string_view title, bool shown);

    // "Check for Updates…" is enabled exactly while a check can start.
    void setCanCheckForUpdates(bool can);

    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }

private:
    Actions actions_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    QAction* updates_ = nullptr;
    std::unique_ptr<HostMenuBarLabel> label_;
};

}  // namespace morlane
