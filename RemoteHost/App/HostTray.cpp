/*
 * Shows the host's state as a tray icon and offers the application's commands in its menu.
 * update() passes state and title to the label, which draws the icon and tooltip through a
 * callback, while clicks go out through the Actions. The label also follows changes of the light
 * or dark look without a call to update().
 */
#include "RemoteHost/App/HostTray.hpp"

#include <QMenu>
#include <QSystemTrayIcon>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostMark.hpp"
#include "RemoteHost/Views/HostMenuBarLabel.hpp"

namespace morlane {

HostTray::HostTray(HostMenuBarGlyph& glyph, Actions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
    icon_ = new QSystemTrayIcon(this);
    // An entry without an action stays visible but disabled.
    const auto add = [this](const char* title, const std::function<void()>& action) {
        QAction* item = menu_->addAction(QString::fromUtf8(title));
        if (action) {
            connect(item, &QAction::triggered, this, [action] { action(); });
        } else {
            item->setEnabled(false);
        }
        return item;
    };
    add("Show Morlane", actions_.showMorlane);
    add("Set Up Morlane", actions_.setUp);
    add("Settings…", actions_.settings);
    // Enabled while a check for updates can start.
    updates_ = add("Check for Updates…", actions_.checkForUpdates);
    updates_->setEnabled(false);
    menu_->addSeparator();
    add("Quit Morlane", actions_.quit);
    // The icon does not take ownership of the menu; menu_ keeps it alive.
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; double clicks, middle clicks and context requests are
        // ignored here.
        if (reason != QSystemTrayIcon::Trigger || !actions_.toggle) return;
        actions_.toggle(icon_->geometry());
    });
    // The callback writes to icon_, so the icon has to exist before the label is made.
    label_ = std::make_unique<HostMenuBarLabel>(glyph, [this](const QIcon& icon, const QString& description) {
        icon_->setIcon(icon);
        icon_->setToolTip(description);
    });
    // The mark's ink follows the desktop's light or dark look, live.
    HostMotionPreferences& appearance = HostMotionPreferences::shared();
    const auto tint = [this, &appearance] { label_->setPanel(HostTrayIcon::panelFor(appearance.prefersLight())); };
    // Applies the current look once, because the signal below reports only later changes.
    tint();
    connect(&appearance, &HostMotionPreferences::changed, this, tint);
}

HostTray::~HostTray() {
    // The label stops observing the glyph before the icon goes.
    label_.reset();
}

// Both are needed: without an action the entry stays disabled even when a check could start.
void HostTray::setCanCheckForUpdates(bool can) { updates_->setEnabled(can && actions_.checkForUpdates); }

void HostTray::update(HostMarkState state, std::string_view title, bool shown) {
    // The label goes first so that the icon has its picture by the time it is shown.
    label_->update(state, title);
    if (icon_->isVisible() != shown) icon_->setVisible(shown);
}

}  // namespace morlane
