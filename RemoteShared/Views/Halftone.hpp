#pragma once

// The halftone renderer behind the generative art: a scene paints a small grey picture, one
// pixel per grid cell, into two layers (brightness and heat); the renderer turns it into a field
// of round dots in three colours, with twinkling dust in dark cells and rings that spread from
// taps, and fills the dots onto a canvas.
//
// Layers are Grayscale8 images whose canvases map view points (origin top left, y down) onto the
// grid, so a scene draws in points and never deals with cells. Pixel row 0 is the top row.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <vector>

#include "RemoteShared/Views/GreyCanvas.hpp"

class QPainter;

namespace morlane {

struct HalftoneStyle {
    double cell = 2;      // grid pitch in points; below 2 counts as 2
    double dotScale = 1;  // a full-level cell gets a dot of radius cell × 0.5 × dotScale
    double dust = 0;      // share of dark cells that show a dust dot, 0 to 1; 0 turns dust off
    QColor bone;          // dots whose ember level is at most 0.18
    QColor ember;         // dots whose ember level is above 0.5
    QColor emberMid;      // dots whose ember level is above 0.18 and at most 0.5
};

// An expanding ring. `date` and the renderer's `now` are seconds on one clock.
struct HalftoneRipple {
    QPointF center;
    double date = 0;
    double strength = 0;  // peak amplitude
    double speed = 0;     // ring growth, points per second
    double width = 1;     // spread of the ring's bell profile, points
    double life = 0;      // seconds; the amplitude falls linearly to 0 over it
    double ember = 0;     // share of the amplitude added to the heat level
    double push = 0;      // outward displacement, points per unit of amplitude

    bool operator==(const HalftoneRipple&) const = default;
};

// What a scene draws into. The canvases draw on the images for the length of the call and start
// with the points-to-grid transform; the images may also be written directly (dithered glows),
// pixel (j, i) being column j of row i.
struct HalftoneLayers {
    GreyCanvas& bone;
    GreyCanvas& ember;
    QImage& boneImage;
    QImage& emberImage;
    QSizeF size;
};

using HalftoneScene = std::function<void(HalftoneLayers&, double time)>;

struct HalftoneDot {
    enum Group : std::uint8_t { low, mid, hot };
    double x = 0;
    double y = 0;
    double r = 0;
    Group group = low;
};

// The dot field of one frame. Holds only scratch memory between calls, so that frames after
// the first allocate nothing of their own; what it draws depends on the arguments alone.
// Main thread (or any one thread per instance).
class HalftoneRenderer {
public:
    static constexpr int maxCells = 250000;

    // Draws one frame onto `canvas` over the rectangle (0, 0, size). The scene is called exactly
    // once, before the layers are read, and only when the grid is drawable.
    void draw(QPainter& canvas, QSizeF size, double time, double now, const HalftoneStyle& style,
              const std::vector<HalftoneRipple>& ripples, const HalftoneScene& scene);

    // The steps of a frame, for tools and tests. `layers` paints the scene; false when the grid
    // is empty or too large (the scene is then not called).
    bool layers(QSizeF size, const HalftoneStyle& style, double time, const HalftoneScene& scene);
    // The dots of the layers last painted.
    const std::vector<HalftoneDot>& dots(double time, double now, const HalftoneStyle& style,
                                         const std::vector<HalftoneRipple>& ripples);
    // Fills dots onto a premultiplied ARGB32 image at `scale` pixels per point with the coverage
    // rasterizer: per colour group the union of its discs, then low, mid and hot over each other.
    void fill(QImage& target, double scale, const std::vector<HalftoneDot>& dots, const HalftoneStyle& style);

    const QImage& boneLayer() const { return bone_; }
    const QImage& emberLayer() const { return ember_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }

    // The grid of a size: columns and rows, or {0, 0} when nothing would be drawn.
    static std::pair<int, int> grid(QSizeF size, double cell);
    // The dust draw of a cell: a value in [0, 1) that depends only on (x, y).
    static double dustHash(std::uint32_t x, std::uint32_t y);
    // The plain way of filling dots: one path per colour group, three fills. Kept as the
    // reference the rasterizer is measured against.
    static void fillWithPaths(QPainter& painter, const std::vector<HalftoneDot>& dots, const HalftoneStyle& style);

private:
    struct ActiveRipple {
        const HalftoneRipple* ripple;
        double age;
        double kMax2;  // k² beyond which the ring adds nothing
        // Squared distances from the centre inside and outside of which k² is surely beyond
        // kMax2 (a point's margin either way), so that those cells skip the square root.
        double innerSq;
        double outerSq;
    };

    QImage bone_;
    QImage ember_;
    GreyCanvas boneCanvas_;
    GreyCanvas emberCanvas_;
    int columns_ = 0;
    int rows_ = 0;
    std::vector<ActiveRipple> active_;
    std::vector<HalftoneDot> dots_;
    // The coverage of one disc, relative to the pixel that holds its centre. Discs of one radius
    // at the same place within their pixel share it; on a regular grid that is nearly all dots.
    struct Stamp {
        static constexpr int side = 16;
        double r = -1, fx = -1, fy = -1;
        int x0 = 0, y0 = 0, width = 0, height = 0;
        std::uint8_t values[side * side];
    };
    static constexpr std::size_t stampSlots = 256;

    std::vector<std::uint8_t> coverage_;  // three planes, one per group
    std::vector<Stamp> stamps_;           // stampSlots entries, by a hash of the key
    QImage frame_;
};

}  // namespace morlane
