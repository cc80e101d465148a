/*
 * Checks the text of a clock time and the label that joins the status glyph to whatever displays
 * its icon and text. A state and a title go into the label, which passes the state on to the
 * glyph; the frames the glyph publishes come back through the label to a callback that the tests
 * use to collect images or count calls. Time is driven by hand through the executor, so animation
 * is stepped without waiting. The label refers to the glyph, so the glyph has to outlive it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Views/HostMark.hpp"
#include "RemoteHost/Views/HostMenuBarLabel.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Wall date of 2026-03-14 15:45:30 UTC.
constexpr double kAfternoon = 1773503130.0 - kUnixToReferenceDateSeconds;

TEST(HostShortTimeText, LocaleFormatAndZone) {
    const QTimeZone utc = QTimeZone::utc();
    // Berlin is still on winter time, UTC+1, on 14 March, so 15:45 UTC reads as 16:45 there.
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    struct Case {
        QLocale locale;
        QTimeZone zone;
        const char* text;
    };
    const Case cases[] = {
        {QLocale(QLocale::German, QLocale::Germany), utc, "15:45"},
        {QLocale(QLocale::German, QLocale::Germany), berlin, "16:45"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), utc, "15:45"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostShortTimeText(kAfternoon, c.locale, c.zone), c.text) << c.locale.name().toStdString();
    }
    // The twelve-hour clock of the United States: hour without a leading zero, no seconds, PM.
    const auto us = hostShortTimeText(kAfternoon, QLocale(QLocale::English, QLocale::UnitedStates), utc);
    // The hour and PM are checked apart, so the character between the minutes and PM may be a
    // plain or a no-break space.
    EXPECT_EQ(us.substr(0, 4), "3:45") << us;
    EXPECT_NE(us.find("PM"), std::string::npos) << us;
    // A time that is not finite has no clock reading and gives empty text instead of a bogus hour.
    EXPECT_EQ(hostShortTimeText(std::numeric_limits<double>::infinity(), QLocale::c(), utc), "");
}

// Member order matters: each member uses ones declared before it, and destruction runs in reverse,
// so the label goes first, while the glyph and the list its callback fills still exist.
class HostMenuBarLabelTest : public ::testing::Test {
protected:
    // GoogleTest calls this after the members are constructed, so the application can be relied on
    // from the test body onwards, not in their constructors.
    void SetUp() override { testing::offscreenApplication(); }

    ManualExecutor main;
    HostActivityFeed feed{main};
    HostMenuBarGlyph glyph{main, main.clock(), feed, [] { return false; }};
    std::vector<std::pair<QImage, QString>> shown;
    HostMenuBarLabel label{glyph, [this](const QIcon& icon, const QString& text) {
                               // Rendered at 22 by 22 to be comparable, pixel for pixel, with the
                               // images the tests request from HostTrayIcon at size 22.
                               shown.emplace_back(icon.pixmap(QSize(22, 22)).toImage(), text);
                           }};
};

TEST_F(HostMenuBarLabelTest, HandsTheStateToTheGlyphAndDrawsItsFrames) {
    const std::string ready(title(HostStatus::ready));
    label.update(hostMarkState(HostStatus::ready), ready);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.back().second, QStringLiteral("Morlane, Ready"));
    EXPECT_EQ(label.text(), QStringLiteral("Morlane, Ready"));
    EXPECT_EQ(shown.back().first, HostTrayIcon::image(HostMarkState::idle, HostMarkFrame::rest(), 22));
    // Nothing changed: nothing shown again.
    label.update(HostMarkState::idle, ready);
    EXPECT_EQ(shown.size(), 1u);

    const std::string viewing(title(HostStatus::viewing));
    label.update(hostMarkState(HostStatus::viewing), viewing);
    EXPECT_EQ(glyph.state(), HostMarkState::live);
    EXPECT_TRUE(glyph.animating());
    EXPECT_EQ(shown.back().second, HostMenuBarLabel::description(viewing));
    EXPECT_EQ(shown.back().first, HostTrayIcon::image(HostMarkState::live, glyph.frame(), 22));
    // Each frame the glyph publishes is drawn.
    const auto before = shown.size();
    // Moves the manual clock on and runs what falls due, so the frames arrive before this call
    // returns.
    main.advance(std::chrono::milliseconds(600));
    EXPECT_GT(shown.size(), before);
    EXPECT_EQ(shown.back().first, HostTrayIcon::image(HostMarkState::live, glyph.frame(), 22));

    // Paused: the glyph stops, the mark rests in its paused look.
    label.update(hostMarkState(HostStatus::paused), title(HostStatus::paused));
    EXPECT_FALSE(glyph.animating());
    EXPECT_EQ(shown.back().first, HostTrayIcon::image(HostMarkState::paused, HostMarkFrame::rest(), 22));
    EXPECT_EQ(shown.back().second, QStringLiteral("Morlane, Sharing is off"));
    // A new title alone shows again with the same mark.
    const auto count = shown.size();
    // The state stays paused, so this show can come only from the changed title.
    label.update(HostMarkState::paused, "Paused");
    EXPECT_EQ(shown.size(), count + 1);
    EXPECT_EQ(shown.back().second, QStringLiteral("Morlane, Paused"));
}

TEST(HostMenuBarLabel, StopsObservingWhenGone) {
    testing::offscreenApplication();
    ManualExecutor main;
    HostActivityFeed feed{main};
    HostMenuBarGlyph glyph{main, main.clock(), feed, [] { return false; }};
    int shows = 0;
    {
        HostMenuBarLabel label(glyph, [&](const QIcon&, const QString&) { ++shows; });
        label.update(HostMarkState::live, "Live");
    }
    // Read after the label is destroyed but while the glyph still lives in its live state. Two
    // more seconds of frames would raise the count if the glyph still called the dead label.
    const int before = shows;
    main.advance(std::chrono::seconds(2));
    EXPECT_EQ(shows, before);
}

}  // namespace
}  // namespace morlane
