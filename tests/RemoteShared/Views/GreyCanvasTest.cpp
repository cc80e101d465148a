#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "RemoteShared/Views/GreyCanvas.hpp"

// The grey canvas against QPainter's antialiased raster engine drawing the same shapes on the
// same kind of image: fills agree within a few levels per pixel (both take the exact area of
// each pixel; Qt's ellipse is four curves), strokes differ only along their rims (a distance
// ramp against Qt's area coverage).

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

QGuiApplication& offscreen() {
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "grey-canvas-test";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}
const bool started = (offscreen(), true);

QImage blank(int w, int h, int level = 0) {
    QImage image(w, h, QImage::Format_Grayscale8);
    image.fill(level);
    return image;
}

struct Difference {
    double mean = 0;
    int worst = 0;
};

Difference compare(const QImage& a, const QImage& b) {
    Difference d;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const int v = std::abs(a.constScanLine(y)[x] - b.constScanLine(y)[x]);
            d.worst = std::max(d.worst, v);
            d.mean += v;
        }
    }
    d.mean /= a.width() * a.height();
    return d;
}

QColor grey(double g) { return QColor::fromRgbF(static_cast<float>(g), static_cast<float>(g), static_cast<float>(g)); }

TEST(GreyCanvas, AgreesWithQPainter) {
    // Half a pixel per unit, turned a little, and shapes that run off every side of the image.
    const QTransform base = QTransform().translate(3.3, -2.1).rotate(17).scale(0.5, 0.5);
    const QPointF star[] = {{20, 10}, {150, 40}, {40, 120}, {90, -30}, {130, 120}};  // self-crossing
    const QPointF pointer[] = {{0, 0}, {0, 250}, {60, 196}, {98, 284}, {134, 268}, {96, 180}, {176, 180}};
    const QPointF wave[] = {{-20, 60}, {30, 40}, {60, 70}, {100, 30}, {160, 65}, {260, 50}};
    struct Case {
        const char* name;
        std::function<void(GreyCanvas&)> ours;
        std::function<void(QPainter&)> theirs;
        double mean;
        int worst;
    };
    const Case cases[] = {
        {"polygon off the edges, non-zero winding", [&](GreyCanvas& c) { c.fillPolygon(star, 0.8); },
         [&](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(grey(0.8));
             p.drawPolygon(star, 5, Qt::WindingFill);
         },
         0.1, 4},
        {"rectangle", [](GreyCanvas& c) { c.fillRect(QRectF(-40, 30.3, 100.6, 41.7), 1); },
         [](QPainter& p) { p.fillRect(QRectF(-40, 30.3, 100.6, 41.7), Qt::white); }, 0.1, 6},
        {"ellipse", [](GreyCanvas& c) { c.fillEllipse(QRectF(40, 10, 90, 60), 0.6); },
         [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(grey(0.6));
             p.drawEllipse(QRectF(40, 10, 90, 60));
         },
         0.3, 14},
        {"closed outline, round joins", [&](GreyCanvas& c) { c.stroke(pointer, 13, 1, GreyCanvas::Cap::flat, true); },
         [&](QPainter& p) {
             p.setBrush(Qt::NoBrush);
             p.setPen(QPen(Qt::white, 13, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
             p.drawPolygon(pointer, 7);
         },
         0.4, 40},
        {"polyline, round caps", [&](GreyCanvas& c) { c.stroke(wave, 9, 0.7, GreyCanvas::Cap::round); },
         [&](QPainter& p) {
             p.setPen(QPen(grey(0.7), 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.drawPolyline(wave, 6);
         },
         0.5, 64},
        {"hairline polyline, flat caps", [&](GreyCanvas& c) { c.stroke(wave, 1.4, 0.8, GreyCanvas::Cap::flat); },
         [&](QPainter& p) {
             p.setPen(QPen(grey(0.8), 1.4, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
             p.drawPolyline(wave, 6);
         },
         1.0, 56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage ours = blank(64, 48, 30);
        QImage theirs = ours;
        GreyCanvas canvas;
        canvas.begin(ours, base);
        c.ours(canvas);
        {
            QPainter p(&theirs);
            p.setRenderHint(QPainter::Antialiasing);
            p.setTransform(base);
            c.theirs(p);
        }
        ASSERT_NE(compare(ours, blank(64, 48, 30)).worst, 0) << "nothing drawn";
        const auto d = compare(ours, theirs);
        EXPECT_LE(d.mean, c.mean);
        EXPECT_LE(d.worst, c.worst);
    }
}

TEST(GreyCanvas, SpotShadingAndExclusion) {
    QImage image = blank(40, 20, 100);
    GreyCanvas canvas;
    canvas.begin(image, QTransform::fromScale(0.5, 0.5));
    // Everything left of x = 20 points (10 pixels) is excluded from a full white fill.
    canvas.exclude(QRectF(-10, -10, 30, 60));
    canvas.fillRect(QRectF(0, 0, 80, 40), 1);
    canvas.clearExclusion();
    EXPECT_EQ(image.constScanLine(5)[9], 100);
    EXPECT_EQ(image.constScanLine(5)[10], 255);

    // A spot adds its alpha at the centre and nothing at its radius; it saturates.
    image.fill(100);
    canvas.addSpot({40, 20}, 20, 0.5);
    EXPECT_NEAR(image.constScanLine(10)[20], 100 + 0.5 * 255 * (1 - std::sqrt(2.0) / 20), 1);
    EXPECT_EQ(image.constScanLine(10)[0], 100);
    canvas.addSpot({40, 20}, 20, 1);
    EXPECT_EQ(image.constScanLine(10)[20], 255);

    // A shading multiplies by its stops, padded beyond both ends.
    image.fill(200);
    const GreyCanvas::Stop stops[] = {{0, 1}, {0.5, 0.5}, {1, 0.25}};
    canvas.multiplyShading(QRectF(0, 0, 80, 40), {10, 0}, {70, 0}, stops);
    EXPECT_EQ(image.constScanLine(3)[1], 200);              // before the start: 1
    EXPECT_NEAR(image.constScanLine(3)[20], 200 * (0.5 - 0.25 / 30), 1);  // x = 41 points, just past the middle
    EXPECT_EQ(image.constScanLine(3)[39], 50);              // past the end: 0.25
}

TEST(GreyCanvas, DegenerateInputDrawsNothing) {
    QImage image = blank(16, 16, 7);
    const QImage before = image;
    GreyCanvas canvas;
    canvas.begin(image, QTransform::fromScale(0, 0));  // not invertible
    const QPointF line[] = {{1, 1}, {10, 10}};
    canvas.stroke(line, 3, 1, GreyCanvas::Cap::round);
    canvas.addSpot({5, 5}, 3, 1);
    canvas.fillRect(QRectF(0, 0, 10, 10), 1);
    canvas.transform = QTransform();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const QPointF bad[] = {{nan, 1}, {10, 10}, {1, 10}};
    canvas.fillPolygon(bad, 1);
    canvas.stroke(line, 0, 1, GreyCanvas::Cap::round);
    canvas.fillRect(QRectF(20, 20, 5, 5), 1);  // off the image
    EXPECT_EQ(image, before);
}

}  // namespace
}  // namespace morlane
