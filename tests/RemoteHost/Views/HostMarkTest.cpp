#include <gtest/gtest.h>

#include <cmath>

#include "RemoteHost/Views/HostMark.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(HostMark, PatternsDotsAndColumns) {
    const auto compact = HostMark::dots(HostMark::compact());
    ASSERT_EQ(compact.size(), 28u);
    EXPECT_EQ(compact.front(), (HostMark::Dot{0, 0}));
    EXPECT_EQ(compact.back(), (HostMark::Dot{3, 8}));
    EXPECT_EQ(HostMark::dots(HostMark::full()).size(), 74u);
    EXPECT_EQ(HostMark::columns(HostMark::compact()), 6);
    EXPECT_EQ(HostMark::columns(HostMark::full()), 10);
    EXPECT_EQ(HostMark::columns({}), 0);
    // Characters are user-perceived: a combined character is one column.
    EXPECT_EQ(HostMark::dots({QStringLiteral("e\u0301#")}), (std::vector<HostMark::Dot>{{1, 0}}));
}

TEST(HostMark, LevelOfDetailSwitchesAtThirtyPoints) {
    const auto small = HostMark::layoutFor(29.9);
    EXPECT_EQ(small.rows, &HostMark::compact());
    EXPECT_DOUBLE_EQ(small.width, 6 * 29.9 / 9);
    const auto large = HostMark::layoutFor(30);
    EXPECT_EQ(large.rows, &HostMark::full());
    EXPECT_DOUBLE_EQ(large.width, 18.75);
}

TEST(HostTrayIcon, WaveAndFlashGeometry) {
    HostMarkFrame wave;
    wave.wave = 0;
    EXPECT_NEAR(HostTrayIcon::dotRadius(1, 28, wave), 0.84 + 0.45 * std::exp(-std::pow(1.0 / 27 / 0.18, 2)), 1e-12);
    EXPECT_NEAR(HostTrayIcon::dotRadius(1, 28, wave), 1.27, 0.005);
    EXPECT_NEAR(HostTrayIcon::dotRadius(27, 28, wave), 0.84, 1e-6);
    for (int i = 1; i < 28; ++i) EXPECT_EQ(HostTrayIcon::dotRadius(i, 28, HostMarkFrame::rest()), 0.84);
    EXPECT_EQ(HostTrayIcon::dotRadius(0, 1, wave), 0.84);
    EXPECT_DOUBLE_EQ(HostTrayIcon::flashRadius(1), 2.4);
    EXPECT_DOUBLE_EQ(HostTrayIcon::flashOpacity(1), 0);

    HostMarkFrame busy{0.5, 0.3, 0.2};
    for (auto state : {HostMarkState::idle, HostMarkState::paused, HostMarkState::attention})
        EXPECT_EQ(HostTrayIcon::effectiveFrame(state, busy), HostMarkFrame::rest());
    EXPECT_EQ(HostTrayIcon::effectiveFrame(HostMarkState::live, busy), busy);
}

// The ink of pixel (x, y): its colour with the alpha undone.
QColor unpremultiplied(const QImage& image, int x, int y) {
    return QColor::fromRgba(qUnpremultiply(image.pixel(x, y)));
}

bool reddish(const QColor& c) { return c.alpha() > 0 && c.red() > c.green() + 60; }

TEST(HostTrayIcon, TwentyTwoPixelDotsAndTheEmberTip) {
    testing::offscreenApplication();
    const auto dots = HostMark::dots(HostMark::compact());
    for (auto state : {HostMarkState::idle, HostMarkState::live, HostMarkState::paused, HostMarkState::attention}) {
        SCOPED_TRACE(static_cast<int>(state));
        const QImage image = HostTrayIcon::image(state, HostMarkFrame::rest(), 22);
        ASSERT_EQ(image.size(), QSize(22, 22));
        // Each dot's centre (6 + 2c, 3 + 2r) is a pixel corner: the four pixels around it carry
        // the same coverage.
        for (std::size_t i = 1; i < dots.size(); ++i) {
            const int x = 6 + 2 * dots[i].column;
            const int y = 3 + 2 * dots[i].row;
            const int a = qAlpha(image.pixel(x, y));
            EXPECT_GT(a, 0);
            if (dots[i].row == 1) continue;  // beside the tip, which adds to the pixels between them
            for (const auto& [dx, dy] : {std::pair{-1, -1}, std::pair{-1, 0}, std::pair{0, -1}})
                EXPECT_NEAR(qAlpha(image.pixel(x + dx, y + dy)), a, 2) << x << "," << y;
            EXPECT_FALSE(reddish(unpremultiplied(image, x, y)));
        }
        const bool emberTip = reddish(unpremultiplied(image, 6, 3)) || reddish(unpremultiplied(image, 5, 2));
        EXPECT_EQ(emberTip, state == HostMarkState::live);
        // Nothing outside the mark's 14 × 20 box (4..18, 1..21); the live halo reaches 0.1 pt past it.
        if (state == HostMarkState::live) continue;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x)
                if (x < 4 || x >= 18 || y < 1 || y >= 21) {
                    EXPECT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
                }
    }
    // Paused ink is the bone at 0.42.
    const QImage paused = HostTrayIcon::image(HostMarkState::paused, HostMarkFrame::rest(), 22);
    const QImage idle = HostTrayIcon::image(HostMarkState::idle, HostMarkFrame::rest(), 22);
    EXPECT_NEAR(qAlpha(paused.pixel(8, 5)), qAlpha(idle.pixel(8, 5)) * 0.42, 2);
}

TEST(HostTrayIcon, TheMarkStandsOutFromThePanel) {
    testing::offscreenApplication();
    // Panels from white through mid-grey and colours to black; the contrast is read from the
    // drawn pixels of a dot laid over the panel.
    const QColor panels[] = {Qt::white,          HostTrayIcon::lightPanel, QColor(0xd6, 0xd6, 0xd6), QColor(0x80, 0x80, 0x80),
                             QColor(0x5e, 0x5e, 0x5e), QColor(0x34, 0x65, 0xa4), QColor(0xf5, 0xc2, 0x11), QColor(0x2e, 0x34, 0x40),
                             HostTrayIcon::darkPanel, Qt::black};
    const auto over = [](QRgb premultiplied, const QColor& panel) {
        const double a = qAlpha(premultiplied) / 255.0;
        return QColor(static_cast<int>(std::lround(qRed(premultiplied) + panel.red() * (1 - a))),
                      static_cast<int>(std::lround(qGreen(premultiplied) + panel.green() * (1 - a))),
                      static_cast<int>(std::lround(qBlue(premultiplied) + panel.blue() * (1 - a))));
    };
    for (const QColor& panel : panels) {
        SCOPED_TRACE(panel.name().toStdString());
        EXPECT_GE(HostTrayIcon::contrast(HostTrayIcon::inkFor(panel), panel), 3.0);
        for (auto state : {HostMarkState::idle, HostMarkState::live, HostMarkState::attention}) {
            const QImage image = HostTrayIcon::image(state, HostMarkFrame::rest(), 44, panel);
            // The middle of dot (2, 4), nearly covered.
            EXPECT_GE(HostTrayIcon::contrast(over(image.pixel(12 + 4 * 2, 6 + 4 * 4), panel), panel), 3.0);
        }
    }
    // The desktop's look picks the panel: bone on the dark one, a dark ink on the light one.
    EXPECT_EQ(HostTrayIcon::inkFor(HostTrayIcon::panelFor(false)), QColor(Palette::bone));
    EXPECT_LT(HostTrayIcon::inkFor(HostTrayIcon::panelFor(true)).lightness(), 60);
    // The measure itself: black on white is 21:1, a colour on itself 1:1.
    EXPECT_NEAR(HostTrayIcon::contrast(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(HostTrayIcon::contrast(QColor(0x34, 0x65, 0xa4), QColor(0x34, 0x65, 0xa4)), 1.0, 1e-9);
}

TEST(HostTrayIcon, LargerSlotsUseWholePixelsPerPoint) {
    testing::offscreenApplication();
    const QIcon icon = HostTrayIcon::icon(HostMarkState::idle, HostMarkFrame::rest());
    EXPECT_EQ(icon.availableSizes().size(), 6);
    // 44 px: two pixels per point, the 28 × 40 mark at (8, 2); dot (c, r) centred at
    // (12 + 4c, 6 + 4r), where the pixel below and right of the centre is nearly covered.
    const QImage image = HostTrayIcon::image(HostMarkState::idle, HostMarkFrame::rest(), 44);
    for (const auto& dot : HostMark::dots(HostMark::compact())) {
        if (dot.column == 0 && dot.row == 0) continue;
        EXPECT_GT(qAlpha(image.pixel(12 + 4 * dot.column, 6 + 4 * dot.row)), 200);
    }
}

}  // namespace
}  // namespace morlane
