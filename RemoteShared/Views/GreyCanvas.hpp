#pragma once

// An antialiased painter for one Grayscale8 image that keeps its scratch memory between frames,
// so that drawing a scene again allocates nothing. It draws what the halftone scenes need and no
// more: filled polygons, ellipses and rectangles, strokes with round joins, a soft white spot
// added to the grey, and a linear shading multiplied in.
//
// Coverage: fills take the exact area of each pixel inside the outline (non-zero winding);
// strokes take a one-pixel ramp across the distance to the nearest segment, so that the union
// of the segments, their round joins and round caps is a single shape without seams. A pixel
// painted with grey g at coverage c becomes g·c + old·(1 − c).
//
// Main thread (or any one thread per instance).

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <span>
#include <vector>

namespace morlane {

class GreyCanvas {
public:
    enum class Cap { flat, round };
    struct Stop {
        double at;
        double grey;
    };

    // Starts drawing on `image` (Grayscale8, not null) with `base` mapping the scene's units to
    // pixels. Resets the transform and the excluded area.
    void begin(QImage& image, const QTransform& base);

    // From the scene's current units to pixels; scenes change it and put it back themselves.
    QTransform transform;

    // An area (in the current units, axis-aligned in pixels) that later drawing leaves alone,
    // pixels on its edge in proportion; cleared by clearExclusion().
    void exclude(const QRectF& area);
    void clearExclusion() { excluded_ = false; }

    void fillPolygon(std::span<const QPointF> points, double grey);
    void fillRect(const QRectF& rect, double grey);
    void fillEllipse(const QRectF& bounds, double grey);
    // A polyline (closed: a polygon's outline) with round joins.
    void stroke(std::span<const QPointF> points, double width, double grey, Cap cap, bool closed = false);
    // A white disc of alpha `alpha` at the centre falling linearly to 0 at `radius`, added to
    // the grey (saturating).
    void addSpot(QPointF centre, double radius, double alpha);
    // Multiplies the pixels inside `area` by a linear shading from `from` (offset 0) to `to`
    // (offset 1), padded beyond both ends.
    void multiplyShading(const QRectF& area, QPointF from, QPointF to, std::span<const Stop> stops);

    // A reusable point list for scenes that build their outlines each frame.
    std::vector<QPointF>& scratchPoints() { return points_; }

private:
    struct Box {
        int x0, y0, x1, y1;  // inclusive pixel bounds; empty when x0 > x1
    };

    // Rasterizes a closed outline in pixels into the coverage plane (signed area accumulation).
    void accumulate(std::span<const QPointF> pixels, Box& box);
    void line(QPointF a, QPointF b);
    void lineClippedX(QPointF a, QPointF b);
    // Turns the accumulated areas inside `box` into coverage.
    void integrate(const Box& box);
    // Paints grey at the coverage held in `box`, then clears the coverage there.
    void composite(const Box& box, double grey);
    double kept(int x, int y) const;  // 1 minus the excluded share of pixel (x, y)
    Box pixelBox(const QRectF& pixels) const;

    QImage* image_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;                // of the coverage plane: the width and two spare columns
    std::vector<float> coverage_;   // accumulated areas, then coverage 0…1; zero between calls
    std::vector<QPointF> outline_;  // an outline in pixels
    std::vector<QPointF> points_;
    bool excluded_ = false;
    QRectF exclusion_;  // in pixels
};

}  // namespace morlane
