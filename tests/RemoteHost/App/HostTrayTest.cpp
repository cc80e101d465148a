/*
 * Checks when the tray offers an update check, on a real Qt menu that needs no display. The menu
 * item is found by its title, and it is enabled only if the tray was given an action for it and
 * was also told that a check can start. The update controller is tried separately, with an
 * information file that does not exist.
 */
#include "RemoteHost/App/HostTray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <cstdlib>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostUpdate.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Qt allows one application object per process and keeps using argc and argv, hence the statics
// and the object that is never deleted. The platform must be set before construction.
void offscreenApplication() {
    static int argc = 1;
    static char name[] = "morlane-tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        new QApplication(argc, argv);
    }
}

// Returns null when no title matches exactly, including the ellipsis character.
QAction* item(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
        if (action->text() == title) return action;
    }
    return nullptr;
}

TEST(HostTray, CheckForUpdatesIsEnabledExactlyWhileACheckCanStart) {
    offscreenApplication();
    ManualExecutor main;
    HostActivityFeed feed(main);
    HostMenuBarGlyph glyph{main, main.clock(), feed, [] { return false; }};
    int checks = 0;
    HostTray::Actions actions;
    actions.checkForUpdates = [&checks] { ++checks; };
    HostTray tray(glyph, actions);
    QAction* updates = item(tray.menu(), QStringLiteral("Check for Updates…"));
    ASSERT_NE(updates, nullptr);
    EXPECT_FALSE(updates->isEnabled());
    tray.setCanCheckForUpdates(true);
    EXPECT_TRUE(updates->isEnabled());
    updates->trigger();
    EXPECT_EQ(checks, 1);
    tray.setCanCheckForUpdates(false);
    EXPECT_FALSE(updates->isEnabled());

    // Without an updater the item stays disabled, and a controller over bundle information
    // that does not qualify never allows a check.
    HostTray bare(glyph, {});
    bare.setCanCheckForUpdates(true);
    EXPECT_FALSE(item(bare.menu(), QStringLiteral("Check for Updates…"))->isEnabled());
    HostUpdateController::Options options;
    // A fixed feed alone does not make up for the absent file, and asking for a check anyway
    // changes nothing.
    options.infoFile = "/nonexistent/Info.json";
    options.fixedFeed = "https://updates.example/feed.json";
    HostUpdateController controller(options);
    EXPECT_FALSE(controller.canCheck());
    controller.checkForUpdates();
    EXPECT_FALSE(controller.canCheck());
}

}  // namespace
}  // namespace morlane
