/*
 * Checks the host's buttons, switches and toggle rows: first the plain functions that give sizes
 * and colours, then real widgets fed with mouse events and accessible actions. The rule behind the
 * widget tests is that a switch or a row does not change its own value. It asks its owner through
 * the callback with the wanted value, and the owner answers with setOn.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMouseEvent>

#include <functional>
#include <utility>
#include <vector>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using K = HostButtonKind;

TEST(HostButtonMetrics, FollowKindAndHeight) {
    struct Case {
        K kind;
        qreal height;
        qreal font;
        qreal padding;
        qreal corners;
        qreal minimumHeight;
        qreal pressScale;
    };
    // The font and padding step up from 13 and 12 at height 30 to 14 and 16 at 36, while the
    // corners grow only at 40. The link and the inline kind ignore the height: no minimum, no
    // padding and no shrinking when pressed.
    const Case cases[] = {
        {K::primary, 30, 13, 12, 10, 30, 0.98}, {K::primary, 36, 14, 16, 10, 36, 0.98},
        {K::primary, 40, 14, 16, 12, 40, 0.98}, {K::plate, 30, 13, 12, 10, 30, 0.98},
        {K::ember, 40, 14, 16, 12, 40, 0.98},   {K::link, 40, 13, 0, 0, 0, 1},
        {K::inline_, 30, 13, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // Kind and height in one number: kind 1 at height 36 is traced as 136.
        SCOPED_TRACE(static_cast<int>(c.kind) * 100 + c.height);
        const auto m = hostButtonMetrics(c.kind, c.height);
        EXPECT_EQ(m.fontSize, c.font);
        EXPECT_EQ(m.horizontalPadding, c.padding);
        EXPECT_EQ(m.cornerRadius, c.corners);
        EXPECT_EQ(m.minimumHeight, c.minimumHeight);
        EXPECT_EQ(m.pressScale, c.pressScale);
    }
    EXPECT_EQ(hostButtonMetrics(K::inline_, 36).bottomPadding, 2);
    EXPECT_TRUE(hostButtonMetrics(K::plate, 36).outline);
    EXPECT_FALSE(hostButtonMetrics(K::link, 36).semibold);
}

TEST(HostButtonColours, HoverCountsOnlyWhileEnabled) {
    // A disabled plate shows no hover fill; a disabled link keeps ash under the pointer; the
    // inline underline turns bone under the pointer whatever the state.
    EXPECT_EQ(hostButtonFill(K::plate, false, true, true), Palette::panel2);
    // Only the last argument, enabled, differs from the call above; the hover flag is still set,
    // yet the fill is fully transparent.
    EXPECT_EQ(hostButtonFill(K::plate, false, true, false).alpha(), 0);
    EXPECT_EQ(hostButtonForeground(K::link, true, true), Palette::bone);
    EXPECT_EQ(hostButtonForeground(K::link, true, false), Palette::ash);
    EXPECT_EQ(hostInlineUnderline(true), Palette::bone);
    EXPECT_EQ(hostInlineUnderline(false), Palette::line2);
    EXPECT_EQ(hostButtonFill(K::ember, true, false, true), Palette::emberDeep);
}

TEST(HostButton, FullWidthFillsTheOfferedWidth) {
    testing::offscreenApplication();
    // At height 36 the label is set at 14 with a padding of 16 on each side, which makes the 32 in
    // the expected width. The text's advance is rounded up so that a fraction is not cut off.
    HostButton narrow("Go", K::primary, 36, false);
    HostButton wide("Go", K::primary, 36, true);
    EXPECT_EQ(narrow.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(wide.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // As wide as the padded label.
    EXPECT_EQ(narrow.sizeHint().width(),
              static_cast<int>(std::ceil(QFontMetricsF(HostFonts::system(14, QFont::DemiBold).drawn()).horizontalAdvance("Go"))) + 32);
    EXPECT_EQ(narrow.sizeHint().height(), 36);
}

// Sends the press and the release straight to the widget, so its handlers have run when this
// returns. The widget need not be shown, but it must have its size first: a release outside a
// button's area does not count as a click.
void click(QWidget& widget, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QApplication::sendEvent(&widget, &release);
}

TEST(HostSwitch, DrawsTheCallersValueOnly) {
    testing::offscreenApplication();
    std::vector<bool> asked;
    // This owner only notes the request, so the switch has to stay off after the click.
    HostSwitch ignoring("Sound", false, [&](bool on) { asked.push_back(on); });
    ignoring.resize(ignoring.sizeHint());
    click(ignoring, {20, 12});
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_FALSE(ignoring.isOn());

    // The callback needs the switch it is passed to, so it goes through a pointer filled in after
    // construction; it is not called before the first click.
    HostSwitch* self = nullptr;
    HostSwitch taking("Sound", false, [&](bool on) { self->setOn(on); });
    self = &taking;
    taking.resize(taking.sizeHint());
    click(taking, {20, 12});
    EXPECT_TRUE(taking.isOn());
}

TEST(HostToggleRow, ClickOnTheSpacerFlipsTheValue) {
    testing::offscreenApplication();
    HostToggleRow* self = nullptr;
    HostToggleRow row("Allow control", "The phone can move the pointer.", false, [&](bool on) { self->setOn(on); });
    self = &row;
    // The same width is used for the height, the size and the geometry, so the points computed
    // below match the row as laid out.
    row.resize(360, row.heightForWidth(360));
    const auto g = row.geometryFor(360);
    // Between the end of the title and the switch.
    const QFontMetricsF metrics(HostFonts::system(14).drawn());
    // Halfway between the title's width and the switch's left edge: a title 90 wide and a track
    // starting at 320 would give 205.
    const int spacer = static_cast<int>((metrics.horizontalAdvance("Allow control") + g.track.left()) / 2);
    click(row, {spacer, static_cast<int>(g.title.center().y())});
    EXPECT_TRUE(row.isOn());
    // The owner accepted the first request, so this click asks for the opposite value.
    click(row, {spacer, static_cast<int>(g.title.center().y())});
    EXPECT_FALSE(row.isOn());
    EXPECT_EQ(row.text(), QStringLiteral("Allow control"));
    EXPECT_EQ(row.accessibleDescription(), QStringLiteral("The phone can move the pointer."));
}

// Assistive technology toggles a switch or a row through its accessible action: the owner is
// asked, as for a click, and the value stays the owner's until it answers.
TEST(HostToggleRow, TheAccessibleToggleAsksTheOwnerLikeAClick) {
    testing::offscreenApplication();
    std::vector<bool> asked;
    const auto ask = [&](bool on) { asked.push_back(on); };
    HostToggleRow row("Allow control", "The phone can move the pointer.", false, ask);
    HostSwitch toggle("Allow control", false, ask);
    // The two controls are driven through their common base, which has no setOn, so each brings
    // its own along as a function.
    for (auto [button, setOn] : {std::pair<QAbstractButton*, std::function<void(bool)>>{&row, [&](bool on) { row.setOn(on); }},
                                 {&toggle, [&](bool on) { toggle.setOn(on); }}}) {
        // Both controls report to the same list; what the first one asked must not count for the
        // second.
        asked.clear();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->actionInterface(), nullptr);
        accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ(asked, std::vector<bool>{true});
        EXPECT_FALSE(button->isChecked());
        setOn(true);  // the owner's answer asks nothing more
        EXPECT_TRUE(button->isChecked());
        // The control is on now, so the toggle asks for false. The owner does not answer this
        // time, and the value stays on.
        accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ(asked, (std::vector<bool>{true, false}));
        EXPECT_TRUE(button->isChecked());
    }
}

}  // namespace
}  // namespace morlane
