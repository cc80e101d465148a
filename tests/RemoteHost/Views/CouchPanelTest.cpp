/*
 * Checks where the couch panel appears, how long it stays and what kind of window it is. The panel
 * takes an executor and a callback that answers the monitor's rectangle; the tests move the
 * executor's clock by hand, so the three seconds pass without real waiting.
 */
#include <gtest/gtest.h>

#include <QAccessible>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/CouchPanel.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

TEST(CouchPanel, OriginIsCentredFifteenPercentBelowTheMonitorTop) {
    struct Case {
        QRect monitor;
        QSize panel;
        QPoint origin;
    };
    // The first origin is (1440 - 420) / 2 = 510 across and 0.15 * 900 = 135 down. The second adds
    // the monitor's own offset: 1280 + 660 = 1940 and 200 + 162 = 362.
    const Case cases[] = {
        {QRect(0, 0, 1440, 900), QSize(420, 52), QPoint(510, 135)},
        {QRect(1280, 200, 1920, 1080), QSize(600, 52), QPoint(1940, 362)},
        {QRect(), QSize(420, 52), QPoint(0, 0)},  // no monitor
    };
    for (const auto& c : cases) EXPECT_EQ(couchPanelOrigin(c.monitor, c.panel), c.origin) << c.monitor.x();
}

TEST(CouchPanel, ShowsForThreeSecondsAfterTheLastShowAndHidesAtOnce) {
    testing::offscreenApplication();
    {
        SCOPED_TRACE("two shows 2 s apart");
        ManualExecutor main;
        CouchPanel panel(main, [] { return std::optional<QRect>(QRect(0, 0, 1440, 900)); });
        panel.show();
        ASSERT_TRUE(panel.visible());
        main.advance(2s);
        panel.show();
        // Now 4.5 s after the first show but only 2.5 s after the second, so a hide left over from
        // the first would already have struck.
        main.advance(2500ms);
        EXPECT_TRUE(panel.visible()) << "the first show's hide was cancelled";
        main.advance(500ms);
        EXPECT_FALSE(panel.visible());
    }
    {
        SCOPED_TRACE("hide during the 3 s, then a new show");
        ManualExecutor main;
        // With no monitor to place it on, the panel must still show and hide.
        CouchPanel panel(main, [] { return std::nullopt; });
        panel.hide();  // harmless before any show
        panel.show();
        main.advance(1s);
        panel.hide();
        EXPECT_FALSE(panel.visible());
        panel.show();
        // This reaches 3.5 s, past the first show's deadline at 3 s and short of the second's at 4
        // s.
        main.advance(2500ms);
        EXPECT_TRUE(panel.visible()) << "the earlier task did nothing when it woke";
        main.advance(500ms);
        EXPECT_FALSE(panel.visible());
    }
}

TEST(CouchPanel, AWindowThatNeverTakesInputNamedByItsSentence) {
    testing::offscreenApplication();
    ManualExecutor main;
    CouchPanel panel(main, [] { return std::optional<QRect>(QRect(0, 0, 1440, 900)); });
    panel.show();
    QWidget* window = panel.window();
    ASSERT_NE(window, nullptr);
    const auto flags = window->windowFlags();
    for (const auto flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus,
                            Qt::WindowTransparentForInput})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Morlane Couch mode"));
    EXPECT_EQ(window->accessibleName(), QString::fromUtf8("iPhone is steering this computer \u00b7 Couch mode, no picture shared"));
    EXPECT_EQ(window->pos(), couchPanelOrigin(QRect(0, 0, 1440, 900), window->size()));
    // Less the two paddings of 16, this leaves 20 for the line.
    EXPECT_EQ(window->height(), 52) << "16 pt padding around one 15 pt line";
}

}  // namespace
}  // namespace morlane
