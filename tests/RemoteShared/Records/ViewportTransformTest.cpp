#include <gtest/gtest.h>

#include <cmath>

#include "RemoteShared/Records/ViewportTransform.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A 1920 × 1080 display on a 390 × 844 portrait phone.
ViewportTransform phone(ViewportMode mode = ViewportMode::fit, ViewportInsets insets = {}) {
    return ViewportTransform({1920, 1080}, {390, 844}, mode, 1, {}, insets);
}

TEST(ViewportTransformTest, ScalesAndZoomRanges) {
    const auto fit = phone();
    EXPECT_DOUBLE_EQ(fit.fitScale(), 390.0 / 1920);
    EXPECT_DOUBLE_EQ(fit.fillScale(), 844.0 / 1080);
    EXPECT_DOUBLE_EQ(fit.zoomRange().first, 1);
    EXPECT_DOUBLE_EQ(fit.zoomRange().second, 3 * (844.0 / 1080) / (390.0 / 1920));
    const auto fill = phone(ViewportMode::fill);
    EXPECT_DOUBLE_EQ(fill.zoomRange().first, (390.0 / 1920) / (844.0 / 1080));
    EXPECT_DOUBLE_EQ(fill.zoomRange().second, 3);
    // The fitted picture is centred in the canvas, full width.
    const Rect content = fit.contentRect();
    EXPECT_DOUBLE_EQ(content.origin.x, 0);
    EXPECT_NEAR(content.origin.y, (844 - 1080 * 390.0 / 1920) / 2, 1e-9);
    EXPECT_FALSE(fit.isCropped());
    EXPECT_TRUE(fill.isCropped());
    // Invalid sizes give no scale and the default range.
    const ViewportTransform broken({0, 1080}, {390, NAN});
    EXPECT_EQ(broken.sourceSize(), (Size{}));
    EXPECT_EQ(broken.scale(), 0);
    EXPECT_EQ(broken.zoomRange(), (std::pair<double, double>{1, 3}));
    EXPECT_EQ(broken.visibleSourceRect(), Rect());
}

TEST(ViewportTransformTest, SafeRectFallsBackToTheCanvasWhenTooThin) {
    EXPECT_EQ(phone(ViewportMode::fit, {10, 20, 30, 40}).safeRect(), Rect(20, 10, 330, 804));
    EXPECT_EQ(phone(ViewportMode::fit, {0, 195, 0, 194}).safeRect(), Rect(0, 0, 390, 844));
    EXPECT_EQ(phone(ViewportMode::fit, {-5, NAN, 0, 0}).safeInsets(), ViewportInsets{});
}

TEST(ViewportTransformTest, SmallPictureStaysCentredWhateverTheOffset) {
    ViewportTransform t({100, 100}, {390, 844}, ViewportMode::fit, 1, {500, -500});
    EXPECT_EQ(t.offset(), Point{});
    t.pan({40, 40});
    EXPECT_EQ(t.offset(), Point{});
}

TEST(ViewportTransformTest, ToggleZoomAtTheThreshold) {
    const struct {
        double zoom;
        bool zoomsIn;
    } rows[] = {{1.0, true}, {1.05, true}, {1.06, false}, {2.5, false}};
    for (const auto& row : rows) {
        auto t = phone();
        const Point centre{195, 422};
        t.setZoom(row.zoom, centre);
        t.toggleZoom(centre);
        if (row.zoomsIn) {
            EXPECT_GT(t.zoom(), row.zoom) << row.zoom;
            // Zoomed in to at least the fill scale, the point under the finger stays under it.
            EXPECT_GE(t.scale(), t.fillScale() - 1e-9);
        } else {
            EXPECT_EQ(t.zoom(), 1) << row.zoom;
            EXPECT_EQ(t.mode(), ViewportMode::fit);
        }
    }
    auto t = phone();
    t.toggleZoom({5, 5});  // outside the picture (above it)
    EXPECT_EQ(t.zoom(), 1);
}

TEST(ViewportTransformTest, AnchoredZoomKeepsThePointUnderTheAnchor) {
    auto t = phone();
    const Point anchor{100, 400};
    const auto before = t.sourcePoint(anchor);
    ASSERT_TRUE(before);
    t.setZoom(2.5, anchor);
    const auto after = t.sourcePoint(anchor);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->x, before->x, 1e-6);
    // Vertically the zoomed picture is still shorter than the canvas, so it stays centred.
    EXPECT_NEAR(t.contentRect().midY(), 422, 1e-6);
    const Point v = t.viewPoint(*after);
    EXPECT_NEAR(v.x, anchor.x, 1e-6);
    EXPECT_TRUE(t.isCropped());
}

TEST(ViewportTransformTest, SettleZoom) {
    // Fill barely larger than fit: never switches.
    ViewportTransform close({1000, 1000}, {1010, 1000});
    close.setZoom(1.005, {505, 500});
    EXPECT_FALSE(close.settleZoom());
    EXPECT_EQ(close.mode(), ViewportMode::fit);
    // Near the fill scale: snaps to fill.
    auto t = phone();
    t.setZoom(t.fillScale() / t.fitScale() * 0.97, {195, 422});
    EXPECT_TRUE(t.settleZoom());
    EXPECT_EQ(t.mode(), ViewportMode::fill);
    EXPECT_EQ(t.zoom(), 1);
    // In fill below zoom 1: back to fit when nearer the fit scale, else back to zoom 1.
    auto low = phone(ViewportMode::fill);
    low.setZoom(low.zoomRange().first * 1.1, {195, 422});
    EXPECT_TRUE(low.settleZoom());
    EXPECT_EQ(low.mode(), ViewportMode::fit);
    auto high = phone(ViewportMode::fill);
    high.setZoom(0.95, {195, 422});
    EXPECT_FALSE(high.settleZoom());
    EXPECT_EQ(high.zoom(), 1);
}

TEST(ViewportTransformTest, SafeInsetsChangeAndReturn) {
    auto t = phone(ViewportMode::fill);
    t.setZoom(2, {195, 422});
    t.pan({-100, 30});
    const Point offset = t.offset();
    const double zoom = t.zoom();
    t.updateSafeInsets({0, 0, 300, 0});  // a keyboard
    t.updateSafeInsets({});
    EXPECT_EQ(t.offset(), offset);
    EXPECT_EQ(t.zoom(), zoom);
    // A pan in between: no restore, the focus is placed instead.
    t.updateSafeInsets({0, 0, 300, 0});
    t.pan({20, 0});
    const auto focus = t.sourcePoint({195, 272});
    t.updateSafeInsets({});
    ASSERT_TRUE(focus);
    const auto placed = t.sourcePoint({195, 422});
    ASSERT_TRUE(placed);
    EXPECT_NEAR(placed->x, focus->x, 1e-6);
}

TEST(ViewportTransformTest, ConversionsAtTheEdges) {
    auto t = phone(ViewportMode::fill);
    // The filled picture reaches the canvas edge: its last column still converts.
    const auto edge = t.sourcePoint({390, 422});
    ASSERT_TRUE(edge);
    EXPECT_FALSE(t.sourcePoint({391, 422}));
    EXPECT_FALSE(t.sourcePoint({NAN, 1}));
    EXPECT_EQ(t.viewPoint({NAN, 0}), Point{});
}

TEST(ViewportTransformTest, RevealPansJustEnough) {
    auto t = phone(ViewportMode::fill);
    t.setZoom(2, {195, 422});
    const Rect visible(0, 0, 390, 500);  // above a keyboard
    const Point target{1900, 1000};
    EXPECT_TRUE(t.reveal(target, visible, 20));
    const Point v = t.viewPoint(target);
    EXPECT_LE(v.x, 370 + 1e-6);
    EXPECT_LE(v.y, 480 + 1e-6);
    EXPECT_FALSE(t.reveal(target, visible, 20)) << "already visible";
    EXPECT_TRUE(t.reveal(Rect(0, 0, 50, 50), visible, 10, false));
    const Point corner = t.viewPoint({0, 0});
    EXPECT_NEAR(corner.x, 0, 1e-6);
    // At the fit scale there is nothing to reveal by a point.
    auto fitted = phone();
    EXPECT_FALSE(fitted.reveal(Point{10, 10}, visible, 10));
}

TEST(ViewportTransformTest, ResizeKeepsTheFocusUnlessAtBaseline) {
    auto t = phone(ViewportMode::fill);
    t.resize({1920, 1080}, {844, 390});
    EXPECT_TRUE(t.isAtBaseline());
    t.setZoom(2, {100, 100});
    const auto focus = t.sourcePoint({422, 195});
    ASSERT_TRUE(focus);
    t.resize({3840, 2160}, {844, 390});
    const auto after = t.sourcePoint({422, 195});
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->x, focus->x * 2, 1e-6);
    EXPECT_NEAR(after->y, focus->y * 2, 1e-6);
}

}  // namespace
}  // namespace morlane
