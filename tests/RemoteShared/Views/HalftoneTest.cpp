/*
 * Drives the halftone renderer and the scene helpers with inputs small or flat enough for the
 * expected numbers to be worked out by hand. A scene first writes grey levels into a bone and an
 * ember image through layers(); dots() then turns those stored levels into placed, sized and
 * grouped dots, so it has to follow layers() on the same renderer. The dots are painted by fill()
 * or, as the reference, by fillWithPaths(), while draw() runs a scene and paints in one call. The
 * last tests call the scene helpers directly, without a renderer.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <numbers>

#include "RemoteShared/Views/Halftone.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Painting on images needs a GUI application; the offscreen platform serves.
QGuiApplication& offscreen() {
    // The platform variable has to be set before the constructor, which reads it to choose its
    // plugin. QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so
    // both are static rather than locals of the lambda.
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "halftone-test";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}
// Initialised before main(), so the application exists before any test paints; the comma drops the
// returned reference and leaves a bool.
const bool started = (offscreen(), true);

HalftoneStyle style(double cell = 2, double dust = 0) {
    return {.cell = cell, .dotScale = 1.1, .dust = dust, .bone = QColor(237, 232, 223), .ember = QColor(255, 91, 31),
            .emberMid = QColor(247, 166, 128)};
}

HalftoneRipple tap(QPointF centre, double date) {
    return {.center = centre, .date = date, .strength = 1.1, .speed = 220, .width = 16, .life = 0.9, .ember = 0.9, .push = 4};
}

// A scene of fixed levels: bone `b` and ember `e` everywhere.
HalftoneScene flat(int b, int e, int* calls = nullptr) {
    // The captures are copies, so only the counter behind `calls` must outlive the scene. The time
    // is ignored, which keeps the levels equal at every frame.
    return [=](HalftoneLayers& layers, double) {
        if (calls) ++*calls;
        layers.boneImage.fill(b);
        layers.emberImage.fill(e);
    };
}

TEST(HalftoneRenderer, GridBoundsDecideWhetherTheSceneRuns) {
    struct Case {
        QSizeF size;
        double cell;
        int columns, rows;
    };
    // Partial cells round up: 361 / 2 = 180.5 gives 181 columns and 97 / 2 = 48.5 gives 49 rows. A
    // grid past the cap, 501 by 500 here, is refused whole and reports 0 by 0 instead of being
    // clipped.
    const Case cases[] = {
        {{0, 96}, 2, 0, 0},          {{360, 0}, 2, 0, 0},          {{-4, 96}, 2, 0, 0},
        {{1000, 1000}, 2, 500, 500},  // exactly the cap
        {{1002, 1000}, 2, 0, 0},      {{1000, 1002}, 2, 0, 0},      {{360, 96}, 1, 180, 48},  // cell below 2 counts as 2
        {{361, 97}, 2, 181, 49},      {{std::nan(""), 96}, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << " cell " << c.cell);
        int calls = 0;
        HalftoneRenderer renderer;
        QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        renderer.draw(painter, c.size, 0, 0, style(c.cell), {}, flat(255, 0, &calls));
        painter.end();
        EXPECT_EQ(renderer.columns(), c.columns);
        EXPECT_EQ(renderer.rows(), c.rows);
        EXPECT_EQ(calls, c.columns > 0 ? 1 : 0);
        // The canvas starts at zero, and with 2-point cells (1, 1) is the centre of the first dot,
        // so a non-zero pixel there means something was painted.
        EXPECT_EQ(canvas.pixel(1, 1) != 0, c.columns > 0);
    }
}

TEST(HalftoneRenderer, LevelsPickSizeAndColour) {
    struct Case {
        int bone, ember;
        double dust;
        int dots;  // over the whole 20 x 20 grid
        double r;
        HalftoneDot::Group group;
    };
    // The radius at full level is half a cell times dotScale, 1.1 here. It grows with the square
    // root of the level, so that a dot's area follows the level: 0.62 gives 1.1 * 0.787 = 0.866.
    const double R = 2 * 0.5 * 1.1;
    const Case cases[] = {
        {255, 0, 0, 400, R, HalftoneDot::low},
        {0, 255, 0, 400, R * std::sqrt(0.62), HalftoneDot::hot},     // black bone under full heat
        {255, 100, 0, 400, R, HalftoneDot::mid},                      // heat 0.39: mid, size from bone
        {0, 0, 0, 0, 0, HalftoneDot::low},
        {5, 0, 0, 0, 0, HalftoneDot::low},  // 0.02 keeps its level, too small for a dot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bone << "/" << c.ember);
        HalftoneRenderer renderer;
        ASSERT_TRUE(renderer.layers({40, 40}, style(), 0, flat(c.bone, c.ember)));
        const auto& dots = renderer.dots(0, 0, style(2, c.dust), {});
        ASSERT_EQ(static_cast<int>(dots.size()), c.dots);
        if (!dots.empty()) {
            EXPECT_NEAR(dots[0].r, c.r, 1e-12);
            EXPECT_EQ(dots[0].group, c.group);
            // Dots sit at cell centres, (index + 0.5) * cell: column 0 gives x = 1 and row 19
            // gives y = 39. The last dot belongs to the bottom row.
            EXPECT_DOUBLE_EQ(dots[0].x, 1);
            EXPECT_DOUBLE_EQ(dots.back().y, 39);
        }
    }
}

TEST(HalftoneRenderer, DustFallsOnTheSameCellsEveryFrame) {
    // Cell 4 so that dust dots are large enough to show.
    HalftoneRenderer renderer;
    std::vector<std::pair<double, double>> first;
    for (double time : {0.0, 0.37, 5.0}) {
        ASSERT_TRUE(renderer.layers({200, 100}, style(4), time, flat(5, 0)));
        const auto& dots = renderer.dots(time, 0, style(4, 0.5), {});
        std::vector<std::pair<double, double>> cells;
        for (const auto& d : dots) cells.emplace_back(d.x, d.y);
        for (const auto& cell : cells) {
            // Truncation takes a centre back to its cell: column 1 has its centre at 6, and 6 / 4
            // gives 1.
            const int x = static_cast<int>(cell.first / 4);
            const int y = static_cast<int>(cell.second / 4);
            // A dust of 0.5 admits the cells whose hash lies below 0.5. The hash takes only column
            // and row, never the time, so dust does not flicker between frames.
            EXPECT_LT(HalftoneRenderer::dustHash(x, y), 0.5);
        }
        // Without this, a frame with no dots would pass the loop above unchecked.
        EXPECT_FALSE(cells.empty());
    }
    // Wrap-around arithmetic: a far cell's draw is still in [0, 1).
    EXPECT_LT(HalftoneRenderer::dustHash(4000000000u, 4000000000u), 1.0);
}

TEST(HalftoneRenderer, RipplesTakePartOnlyWithinTheirLife) {
    HalftoneRenderer renderer;
    const auto scene = flat(60, 0);
    ASSERT_TRUE(renderer.layers({200, 100}, style(), 0, scene));
    // A copy, so the reference dots stay as they are whatever later dots() calls do inside the
    // renderer.
    const auto plain = renderer.dots(0, 10, style(), {});
    struct Case {
        double age;
        bool changes;
    };
    // With the clock at 10, an age of 0.3 means a start at 9.7. The life of 0.9 includes its start
    // and excludes its end, and a ripple dated in the future has no effect yet.
    for (const Case c : {Case{0.9, false}, Case{1.5, false}, Case{-0.1, false}, Case{0, true}, Case{0.3, true}}) {
        SCOPED_TRACE(c.age);
        const auto& dots = renderer.dots(0, 10, style(), {tap({100, 50}, 10 - c.age)});
        // Comparing sizes first also keeps plain[k] in range. The comparison is exact because a
        // ripple outside its life must not move or resize a dot even slightly.
        bool same = dots.size() == plain.size();
        for (std::size_t k = 0; same && k < dots.size(); ++k)
            same = dots[k].x == plain[k].x && dots[k].y == plain[k].y && dots[k].r == plain[k].r && dots[k].group == plain[k].group;
        EXPECT_EQ(!same, c.changes);
    }
}

// The coverage rasterizer against the plain path fill, over a busy frame.
TEST(HalftoneRenderer, CoverageFillMatchesPathFill) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        HalftoneRenderer renderer;
        ASSERT_TRUE(renderer.layers({360, 96}, style(), 0.4, HostArtScene::popoverStrip(HostArtMood::live).draw()));
        // At time 10 the ripples are 0.2 and 0.5 old, both within their life of 0.9, so displaced
        // and recoloured dots are compared too.
        const auto dots = renderer.dots(0.4, 10, style(), {tap({120, 40}, 9.8), tap({300, 60}, 9.5)});
        QImage ours(360 * scale, 96 * scale, QImage::Format_ARGB32_Premultiplied);
        ours.fill(QColor(5, 5, 5));
        // Copied before fill() paints, so both pictures start from the same background.
        QImage paths = ours;
        renderer.fill(ours, scale, dots, style());
        {
            // The inner scope ends the painter before the pixels are read. Dots are in points, so
            // this path needs the painter scaled, where fill() takes the scale as an argument.
            QPainter painter(&paths);
            painter.scale(scale, scale);
            HalftoneRenderer::fillWithPaths(painter, dots, style());
        }
        if (qEnvironmentVariableIsSet("HALFTONE_DUMP")) {
            ours.save(QString("/tmp/artout/ours-%1.png").arg(scale));
            paths.save(QString("/tmp/artout/paths-%1.png").arg(scale));
        }
        double total = 0;
        int worst = 0;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                const QRgb a = ours.pixel(x, y), b = paths.pixel(x, y);
                // The largest of the three channel differences, so an error in one colour is not
                // averaged away by the other two.
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                worst = std::max(worst, d);
                total += d;
            }
        }
        // Antialiasing differs at the rims; the mean stays within a couple of levels.
        EXPECT_LT(total / (ours.width() * ours.height()), 3.0);
        EXPECT_LT(worst, 160);
    }
}

TEST(HostArtScenes, NumbersOfTheScenes) {
    EXPECT_EQ(HostArtScenes::wavePoints(100, 96, 0, HostArtMood::calm).size(), 52u);
    // 52 points ending at 102 fit steps of 2 from 0, which carries the wave one step past the
    // right edge.
    EXPECT_DOUBLE_EQ(HostArtScenes::wavePoints(100, 96, 0, HostArtMood::calm).back().x(), 102);
    EXPECT_TRUE(HostArtScenes::wavePoints(-3, 96, 0, HostArtMood::calm).empty());
    for (const auto& p : HostArtScenes::wavePoints(360, 96, 2, HostArtMood::paused)) EXPECT_DOUBLE_EQ(p.y(), 0.42 * 96);
    EXPECT_DOUBLE_EQ(HostArtScenes::pulseAlpha(0), 0.95);
    EXPECT_NEAR(HostArtScenes::pulseAlpha(std::numbers::pi / 2), 0.836, 1e-12);
    // Thresholds have the form (rank + 0.5) / 64, here for ranks 0 and 21; the half keeps them off
    // both 0 and 1.
    EXPECT_DOUBLE_EQ(HostArtScenes::bayer()[0], 0.5 / 64);
    EXPECT_DOUBLE_EQ(HostArtScenes::bayer()[63], 21.5 / 64);
    struct Reach {
        int reach, same;
    };
    // A reach outside 0 to 3 gives the position of the nearer end.
    for (const Reach r : {Reach{-1, 0}, Reach{7, 3}}) {
        EXPECT_EQ(HostArtScenes::railFingertip(280, 200, r.reach, false), HostArtScenes::railFingertip(280, 200, r.same, false));
    }
    // Contact brings the fingertip from 10 s to 3 s from the pointer's tip.
    const QPointF apart = HostArtScenes::railFingertip(280, 200, 3, false);
    const QPointF touching = HostArtScenes::railFingertip(280, 200, 3, true);
    EXPECT_NEAR(apart.x(), 0.58 * 280 - 10, 1e-9);
    EXPECT_NEAR(touching.x(), 0.58 * 280 - 3, 1e-9);
    EXPECT_NEAR(touching.y(), 0.28 * 200 + 2.7, 1e-9);
}

TEST(HostArtScenes, GlowKeepsBrighterPixels) {
    QImage bone(90, 48, QImage::Format_Grayscale8);
    // The two images share one buffer only until the fills below write to them; from then on each
    // has its own.
    QImage ember = bone;
    bone.fill(0);
    ember.fill(0);
    bone.setPixel(44, 24, qRgb(250, 250, 250));
    GreyCanvas b, e;
    // The scale maps the 180 by 96 point scene onto 90 by 48 pixels, one pixel for each 2-point
    // cell.
    b.begin(bone, QTransform::fromScale(0.5, 0.5));
    e.begin(ember, QTransform::fromScale(0.5, 0.5));
    HalftoneLayers layers{b, e, bone, ember, QSizeF(180, 96)};
    // The centre falls on the border between pixels 44 and 45, so both get the same glow and
    // differ only in what was there before.
    HostArtScenes::glow(layers, {90, 48}, 400, 1.0);  // everything near the centre is lit
    EXPECT_EQ(qGray(bone.pixel(44, 24)), 250);
    // The level is the radius rule turned round: (0.85 / 1.1) squared is 0.597, and times 255 that
    // is 152. Being below 250, it leaves the neighbour untouched.
    EXPECT_EQ(qGray(bone.pixel(45, 24)), 152);  // the grey of a 0.85-point dot at 2-point cells
}

}  // namespace
}  // namespace morlane
