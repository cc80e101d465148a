/*
 * Checks the geometry, text handling and painting of the rows, sections and small marks that
 * settings views are built from. The widget tests first make sure of an application, since Qt
 * widgets need one, then render the widget offscreen so that its layout has run before positions
 * are read. Rows of fixed height stand in for real content in the hairline tests, which compare
 * the reported lines with row geometry. The last test paints a tile straight into an image and
 * reads single pixels.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPainter>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSettingsSection.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The row has no parent, so whoever calls this must hand it on, as the tests do with addRow. Its
// fixed height keeps the gap arithmetic free of fonts and style.
QWidget* fixedRow(int height) {
    auto* row = new QWidget;
    row->setFixedHeight(height);
    return row;
}

TEST(HostHairlineList, OneHairlineAboveEveryRowAndOneBelowTheLast) {
    testing::offscreenApplication();
    // An empty list still expects one hairline, since the count is rows + 1.
    for (int rows : {0, 1, 3}) {
        SCOPED_TRACE(rows);
        HostHairlineList list;
        std::vector<QWidget*> added;
        for (int i = 0; i < rows; ++i) {
            added.push_back(fixedRow(30));
            list.addRow(added.back());
        }
        const QImage image = testing::renderWidget(list, {200, list.sizeHint().height()});
        const auto lines = list.hairlines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(rows + 1));
        for (std::size_t i = 0; i < added.size(); ++i) {
            // A hairline is one pixel thick and QRect::bottom() is the last pixel inside, hence
            // both + 1. With a line at 0 the row covers 11 to 40, and the next line at 51 leaves
            // 51 - 41 = 10.
            EXPECT_EQ(added[i]->geometry().top() - (lines[i].top() + 1), 10);
            EXPECT_EQ(lines[i + 1].top() - (added[i]->geometry().bottom() + 1), 10);
        }
        // Every hairline is drawn in line over the background, and only there in its column.
        const QColor hairline = testing::over(Palette::line, 1, HostTheme::popoverBackground);
        // The whole column is counted, so a stray extra line fails as surely as a lost one. One
        // step of leeway per channel absorbs rounding in the blend.
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            if (std::abs(qRed(image.pixel(100, y)) - hairline.red()) <= 1 &&
                std::abs(qBlue(image.pixel(100, y)) - hairline.blue()) <= 1)
                ++drawn;
        EXPECT_EQ(drawn, rows + 1);
    }
}

TEST(HostSettingsSection, HairlinesFollowTheRowsPresent) {
    testing::offscreenApplication();
    struct Case {
        int rows;
        int hidden;  // index of a row left out, or -1
        // One fewer than the rows left visible: three rows with one hidden leave two, and so one
        // hairline, whether the hidden row is first or in the middle.
        std::size_t hairlines;
    };
    for (const auto& c : {Case{1, -1, 0}, Case{3, -1, 2}, Case{3, 1, 1}, Case{3, 0, 1}}) {
        // Rows and hidden index in one number: 31 is three rows with row 1 hidden, 29 is three
        // with none hidden.
        SCOPED_TRACE(c.rows * 10 + c.hidden);
        HostSettingsSection section({}, {});
        for (int i = 0; i < c.rows; ++i) {
            auto* row = fixedRow(44);
            section.addRow(row);
            // Hiding comes after addRow, so the hairlines have to follow visibility at layout
            // time, not the number of rows added.
            if (i == c.hidden) row->hide();
        }
        testing::renderWidget(section, {300, section.sizeHint().height()});
        const auto lines = section.card()->hairlines();
        ASSERT_EQ(lines.size(), c.hairlines);
        for (const auto& line : lines) {
            EXPECT_EQ(line.left(), 14);
            // The line is inset on the left only: 299 is the last pixel of the 300 wide section.
            EXPECT_EQ(line.right(), 299);
        }
    }
}

TEST(HostSettingsSection, TitleIsAnUpperCaseHeaderAndAbsentPartsAreLeftOut) {
    testing::offscreenApplication();
    HostSettingsSection bare({}, {});
    EXPECT_EQ(bare.title(), nullptr);
    EXPECT_EQ(bare.footer(), nullptr);

    HostSettingsSection section("Connection", "A long footer that wraps over several lines instead of being cut.");
    ASSERT_NE(section.title(), nullptr);
    auto* title = QAccessible::queryAccessibleInterface(section.title());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->role(), QAccessible::Heading);
    // The capitals come from the font at drawing time, so the name read aloud keeps its ordinary
    // case.
    EXPECT_EQ(title->text(QAccessible::Name), QStringLiteral("Connection"));
    EXPECT_EQ(HostFonts::caption(11).drawn().capitalization(), QFont::AllUppercase);
    ASSERT_NE(section.footer(), nullptr);
    EXPECT_TRUE(section.footer()->wordWrap());
    EXPECT_EQ(section.footer()->textFormat(), Qt::PlainText);
    EXPECT_GT(section.footer()->heightForWidth(120), section.footer()->heightForWidth(2000));
}

TEST(HostSettingsRow, IconColumnSubtitleAndMinimumHeight) {
    testing::offscreenApplication();
    // Renders the row first so that its layout has run. A heightForWidth of zero or less means
    // that height does not depend on width, and the size hint is used. The title must stay the
    // first QLabel found in the row for this to measure the right one.
    auto titleLeft = [](HostSettingsRow& row) {
        testing::renderWidget(row, {360, row.heightForWidth(360) > 0 ? row.heightForWidth(360) : row.sizeHint().height()});
        const auto labels = row.findChildren<QLabel*>();
        return labels.front()->mapTo(&row, QPoint(0, 0)).x();
    };
    HostSettingsRow plain("Paired phone", {}, {}, nullptr);
    HostSettingsRow withIcon("Paired phone", {}, "iphone.gen3", nullptr);
    EXPECT_EQ(titleLeft(plain), 14);
    // With an icon the title starts at 46 instead of 14.
    EXPECT_EQ(titleLeft(withIcon), 14 + 20 + 12);
    // The height read here was set by the rendering inside titleLeft.
    EXPECT_GE(plain.height(), 44);

    HostSettingsRow longSubtitle("Screen Recording",
                                 "Lets the phone see this computer’s screen; a long subtitle wraps onto further lines "
                                 "and makes the row taller instead of being cut short.",
                                 {}, nullptr);
    EXPECT_GT(longSubtitle.heightForWidth(260), plain.sizeHint().height());
    // Outside text stays text.
    HostSettingsRow markup("<img src=x>", "<b>bold</b>", {}, nullptr);
    // QLabel's default format guesses rich text from tags, so each label in the row needs the
    // plain format set.
    for (QLabel* label : markup.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(HostSmallMarks, TileCornersBadgeTextAndStillDot) {
    testing::offscreenApplication();
    // A 40-pt tile: 12-pt corners. (3, 3) lies outside a 12-pt corner (inside a 10-pt one), (4, 4) inside.
    QImage tile(40, 40, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    {
        QPainter painter(&tile);
        paintHostIconTile(painter, QRectF(0, 0, 40, 40), "lock.fill");
    }
    EXPECT_EQ(qAlpha(tile.pixel(2, 2)), 0);
    // The centre of this pixel is 8.5 × √2 ≈ 12.02 from the arc's centre at (12, 12), so just
    // under half of it is covered. With 10-pt corners the distance would be 6.5 × √2 ≈ 9.19, well
    // inside.
    EXPECT_LT(qAlpha(tile.pixel(3, 3)), 128);
    EXPECT_EQ(qAlpha(tile.pixel(5, 5)), 255);
    EXPECT_EQ(QColor(tile.pixel(8, 20)), Palette::panel2);

    HostGrantedBadge badge("granted");
    auto* accessible = QAccessible::queryAccessibleInterface(&badge);
    ASSERT_NE(accessible, nullptr);
    // Unlike a section title, the badge gives its name in capitals already.
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("GRANTED"));
    EXPECT_EQ(accessible->childCount(), 0);

    HostLiveDot still(6, true);
    still.show();
    EXPECT_FALSE(still.pulsing());
    HostLiveDot pulsing(6, false);
    pulsing.show();
    EXPECT_TRUE(pulsing.pulsing());
    pulsing.hide();  // nobody sees it: no timer runs
    EXPECT_FALSE(pulsing.pulsing());
    pulsing.show();
    EXPECT_TRUE(pulsing.pulsing());
    // The opacity falls from 1 at the start to 0.45 at half the cycle, and a quarter in it is
    // midway: (1 + 0.45) / 2 = 0.725.
    EXPECT_DOUBLE_EQ(hostLiveDotOpacity(0), 1);
    EXPECT_NEAR(hostLiveDotOpacity(0.5), 0.45, 1e-9);
    EXPECT_NEAR(hostLiveDotOpacity(0.25), 0.725, 1e-9);
}

}  // namespace
}  // namespace morlane
