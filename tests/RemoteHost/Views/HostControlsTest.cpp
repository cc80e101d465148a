#include <gtest/gtest.h>

#include <QMouseEvent>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace {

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
    const Case cases[] = {
        {K::primary, 30, 13, 12, 10, 30, 0.98}, {K::primary, 36, 14, 16, 10, 36, 0.98},
        {K::primary, 40, 14, 16, 12, 40, 0.98}, {K::plate, 30, 13, 12, 10, 30, 0.98},
        {K::ember, 40, 14, 16, 12, 40, 0.98},   {K::link, 40, 13, 0, 0, 0, 1},
        {K::inline_, 30, 13, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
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
    EXPECT_EQ(hostButtonFill(K::plate, false, true, false).alpha(), 0);
    EXPECT_EQ(hostButtonForeground(K::link, true, true), Palette::bone);
    EXPECT_EQ(hostButtonForeground(K::link, true, false), Palette::ash);
    EXPECT_EQ(hostInlineUnderline(true), Palette::bone);
    EXPECT_EQ(hostInlineUnderline(false), Palette::line2);
    EXPECT_EQ(hostButtonFill(K::ember, true, false, true), Palette::emberDeep);
}

TEST(HostButton, FullWidthFillsTheOfferedWidth) {
    testing::offscreenApplication();
    HostButton narrow("Go", K::primary, 36, false);
    HostButton wide("Go", K::primary, 36, true);
    EXPECT_EQ(narrow.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(wide.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // As wide as the padded label.
    EXPECT_EQ(narrow.sizeHint().width(),
              static_cast<int>(std::ceil(QFontMetricsF(HostFonts::system(14, QFont::DemiBold)).horizontalAdvance("Go"))) + 32);
    EXPECT_EQ(narrow.sizeHint().height(), 36);
}

void click(QWidget& widget, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QApplication::sendEvent(&widget, &release);
}

TEST(HostSwitch, DrawsTheCallersValueOnly) {
    testing::offscreenApplication();
    std::vector<bool> asked;
    HostSwitch ignoring("Sound", false, [&](bool on) { asked.push_back(on); });
    ignoring.resize(ignoring.sizeHint());
    click(ignoring, {20, 12});
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_FALSE(ignoring.isOn());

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
    row.resize(360, row.heightForWidth(360));
    const auto g = row.geometryFor(360);
    // Between the end of the title and the switch.
    const QFontMetricsF metrics(HostFonts::system(14));
    const int spacer = static_cast<int>((metrics.horizontalAdvance("Allow control") + g.track.left()) / 2);
    click(row, {spacer, static_cast<int>(g.title.center().y())});
    EXPECT_TRUE(row.isOn());
    click(row, {spacer, static_cast<int>(g.title.center().y())});
    EXPECT_FALSE(row.isOn());
    EXPECT_EQ(row.text(), QStringLiteral("Allow control"));
    EXPECT_EQ(row.accessibleDescription(), QStringLiteral("The phone can move the pointer."));
}

TEST(HostSwitchPixels, TrackAndKnobAtScaleOneAndTwo) {
    testing::offscreenApplication();
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        for (bool on : {true, false}) {
            HostSwitch sw("Sound", on, {});
            const QImage image = testing::renderWidget(sw, {40, 24}, scale);
            auto at = [&](qreal x, qreal y) { return QColor(image.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale))); };
            const qreal knob = on ? 28 : 12;
            EXPECT_EQ(hostSwitchKnobCentre(on ? 1 : 0), knob);
            // The knob's centre, and the track beside the knob.
            EXPECT_EQ(at(knob, 12), on ? HostTheme::ink : Palette::ash);
            EXPECT_EQ(at(40 - knob, 12), on ? Palette::bone : Palette::panel2);
            // Off, the outline: line2 over panel2 one pixel inside the top edge.
            if (!on) {
                EXPECT_EQ(at(20, 0.25), testing::over(Palette::line2, 1, Palette::panel2));
            }
        }
    }
}

TEST(HostButtonPixels, StatesAtScaleOneAndTwo) {
    testing::offscreenApplication();
    const QColor background = HostTheme::popoverBackground;
    struct Case {
        const char* name;
        K kind;
        bool pressed;
        bool enabled;
        QColor fill;  // at the button's left padding, mid-height
    };
    const Case cases[] = {
        {"primary", K::primary, false, true, Palette::bone},
        {"pressed ember", K::ember, true, true, testing::over(Palette::emberDeep, 0.8, background)},
        {"pressed primary", K::primary, true, true, testing::over(Palette::bone, 0.8 * 0.85, background)},
        {"disabled primary", K::primary, false, false, testing::over(Palette::bone, 0.4, background)},
        {"disabled ember", K::ember, false, false, testing::over(Palette::ember, 0.4, background)},
    };
    for (int scale : {1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale));
            HostButton button("Continue", c.kind, 40);
            button.setDown(c.pressed);
            button.setEnabled(c.enabled);
            const QSize size = button.sizeHint();
            const QImage image = testing::renderWidget(button, size, scale);
            const QColor fill(image.pixel(8 * scale, size.height() / 2 * scale));
            EXPECT_NEAR(fill.red(), c.fill.red(), 1);
            EXPECT_NEAR(fill.green(), c.fill.green(), 1);
            EXPECT_NEAR(fill.blue(), c.fill.blue(), 1);
        }
    }
    // Ink text on the bone fill: the darkest pixel of the label row is the ink.
    HostButton button("Continue", K::primary, 40);
    const QImage image = testing::renderWidget(button, button.sizeHint(), 2);
    int darkest = 255;
    for (int x = 0; x < image.width(); ++x)
        for (int y = image.height() / 3; y < image.height() * 2 / 3; ++y) darkest = std::min(darkest, qGray(image.pixel(x, y)));
    EXPECT_LE(darkest, qGray(HostTheme::ink.rgb()) + 2);
}

}  // namespace
}  // namespace morlane
