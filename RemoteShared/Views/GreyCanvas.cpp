/*
 * Paints antialiased greys into an 8-bit image by way of a float coverage plane. Fills map their
 * outline to pixels, write signed edge areas with accumulate, sum them along the rows with
 * integrate, and then composite blends the grey and zeroes the plane. Strokes write coverage into
 * the plane directly and share composite, while spots change the image without the plane. begin
 * has to come first, and whatever writes to the plane must clear it again, because the next shape
 * adds to what it finds there.
 */
#include "RemoteShared/Views/GreyCanvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace morlane {

namespace {

bool finite(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// The affine part of a transform, for mapping many points without QTransform's projective path.
struct Affine {
    double m11, m12, m21, m22, dx, dy;
    // The perspective terms are dropped, so the transform has to be affine.
    explicit Affine(const QTransform& t) : m11(t.m11()), m12(t.m12()), m21(t.m21()), m22(t.m22()), dx(t.dx()), dy(t.dy()) {}
    QPointF map(double x, double y) const { return {m11 * x + m21 * y + dx, m12 * x + m22 * y + dy}; }
    // Pixels per unit, the geometric mean of the two axes' scales.
    double scale() const { return std::sqrt(std::abs(m11 * m22 - m12 * m21)); }
};

// Adding 0.5 before the truncating cast rounds to nearest: white at coverage 0.5 over 0 gives
// 127.5 + 0.5, stored as 128.
std::uint8_t blend(std::uint8_t old, double grey255, double c) {
    return static_cast<std::uint8_t>(std::clamp(grey255 * c + old * (1 - c) + 0.5, 0.0, 255.0));
}

}  // namespace

void GreyCanvas::begin(QImage& image, const QTransform& base) {
    // The pointer is kept, so the image must stay alive and keep its size while drawing goes on.
    image_ = &image;
    width_ = image.width();
    height_ = image.height();
    // An edge at x = width still writes two cells: with a width of 10, a vertical edge at 10
    // writes columns 10 and 11, which the two spare columns hold.
    stride_ = width_ + 2;
    const auto needed = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(std::max(height_, 0));
    // The plane is all zeros between calls, whatever its shape was.
    if (coverage_.size() < needed) coverage_.assign(needed, 0.0f);
    transform = base;
    excluded_ = false;
}

void GreyCanvas::exclude(const QRectF& area) {
    // Mapped now, with the current transform, so later changes to the transform do not move the
    // area. A second call replaces the first area.
    exclusion_ = transform.mapRect(area).normalized();
    excluded_ = true;
}

// Multiplies the overlaps along both axes. If the area starts at x = 2.25 and covers the row
// fully, pixel 2 overlaps by 0.75 and keeps 0.25.
double GreyCanvas::kept(int x, int y) const {
    const double ox = std::min<double>(x + 1, exclusion_.right()) - std::max<double>(x, exclusion_.left());
    const double oy = std::min<double>(y + 1, exclusion_.bottom()) - std::max<double>(y, exclusion_.top());
    // Tested before multiplying, since two negative overlaps would give a positive share.
    if (ox <= 0 || oy <= 0) return 1;
    return 1 - std::min(ox, 1.0) * std::min(oy, 1.0);
}

GreyCanvas::Box GreyCanvas::pixelBox(const QRectF& r) const {
    // Written as a negated condition so that NaN fails it, along with inverted rectangles.
    if (!(r.left() <= r.right() && r.top() <= r.bottom()) || !std::isfinite(r.left()) || !std::isfinite(r.right()) ||
        !std::isfinite(r.top()) || !std::isfinite(r.bottom()))
        return {0, 0, -1, -1};
    // Limits are applied in double, before the casts, so coordinates beyond the int range cannot
    // overflow. A span from 2.3 to 4.6 gives pixels 2 to 5: the last one is past the shape but
    // holds what the right edge carries over.
    const double x0 = std::max(0.0, std::floor(r.left()));
    const double y0 = std::max(0.0, std::floor(r.top()));
    const double x1 = std::min<double>(width_ - 1, std::ceil(r.right()));
    const double y1 = std::min<double>(height_ - 1, std::ceil(r.bottom()));
    if (x0 > x1 || y0 > y1) return {0, 0, -1, -1};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
}

// One edge's signed area, spread over the cells it crosses (x already within 0…width).
void GreyCanvas::line(QPointF p0, QPointF p1) {
    // A horizontal edge has no height and adds no area; returning here also avoids dividing by
    // zero below.
    if (p0.y() == p1.y()) return;
    double dir = 1;
    if (p0.y() > p1.y()) {
        std::swap(p0, p1);
        // Edges are walked downwards, and the sign remembers the original direction, so that the
        // two sides of a shape cancel in integrate.
        dir = -1;
    }
    if (p1.y() <= 0 || p0.y() >= height_) return;
    const double dxdy = (p1.x() - p0.x()) / (p1.y() - p0.y());
    double x = p0.x();
    // Starts where the edge meets row 0: from (2, -4) with a slope of 0.5, x becomes 4. The clamp
    // absorbs rounding beyond the borders.
    if (p0.y() < 0) x = std::clamp(x - p0.y() * dxdy, 0.0, static_cast<double>(width_));
    const int yStart = static_cast<int>(std::max(0.0, std::floor(p0.y())));
    const int yEnd = static_cast<int>(std::min<double>(height_, std::ceil(p1.y())));
    for (int y = yStart; y < yEnd; ++y) {
        float* row = coverage_.data() + static_cast<std::size_t>(y) * stride_;
        // The height the edge covers within this row: 1 for rows it crosses fully, less at its
        // ends.
        const double dy = std::min<double>(y + 1, p1.y()) - std::max<double>(y, p0.y());
        const double xnext = std::clamp(x + dxdy * dy, 0.0, static_cast<double>(width_));
        const double d = dy * dir;
        const double x0 = std::min(x, xnext);
        const double x1 = std::max(x, xnext);
        const double x0floor = std::floor(x0);
        const int x0i = static_cast<int>(x0floor);
        const double x1ceil = std::ceil(x1);
        const int x1i = static_cast<int>(x1ceil);
        // Within one column the area is split over two cells, so that the running sum is right
        // from the next column on. A vertical edge at 3.25 over a full row adds 0.75 to cell 3 and
        // 0.25 to cell 4, and the sum goes 0.75, then 1.
        if (x1i <= x0i + 1) {
            const double xmf = 0.5 * (x + xnext) - x0floor;
            row[x0i] += static_cast<float>(d - d * xmf);
            row[x0i + 1] += static_cast<float>(d * xmf);
        } else {
            // A shallow edge crosses several columns, and s is the part of its height in each full
            // one. a0 and am are the triangles in the first and last columns. From x = 0 to 2 over
            // a full row, s is 0.5 and both triangles are 0.25, so the cells get 0.25, 0.5 and
            // 0.25 and the sums read 0.25, 0.75 and 1.
            const double s = 1 / (x1 - x0);
            const double x0f = x0 - x0floor;
            const double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
            const double x1f = x1 - x1ceil + 1;
            const double am = 0.5 * s * x1f * x1f;
            row[x0i] += static_cast<float>(d * a0);
            if (x1i == x0i + 2) {
                row[x0i + 1] += static_cast<float>(d * (1 - a0 - am));
            } else {
                // a1 is the coverage due in the second column; after that it grows by s per
                // column. The cell at x1i - 1 gets what is left once am is set aside, so the row's
                // total stays d.
                const double a1 = s * (1.5 - x0f);
                row[x0i + 1] += static_cast<float>(d * (a1 - a0));
                for (int xi = x0i + 2; xi < x1i - 1; ++xi) row[xi] += static_cast<float>(d * s);
                const double a2 = a1 + (x1i - x0i - 3) * s;
                row[x1i - 1] += static_cast<float>(d * (1 - a2 - am));
            }
            row[x1i] += static_cast<float>(d * am);
        }
        x = xnext;
    }
}

// Parts of an edge left of 0 or right of the width run along that border instead, which keeps
// the winding of everything inside.
void GreyCanvas::lineClippedX(QPointF a, QPointF b) {
    const double w = width_;
    double cuts[4] = {0, 1, 1, 1};
    int n = 1;
    // A vertical edge crosses neither border, and would divide by zero.
    if (a.x() != b.x()) {
        for (const double edge : {0.0, w}) {
            // t is the crossing's position along the edge. With a width of 10, an edge from x = -5
            // to 15 is cut at 0.25 and 0.75, giving three pieces, the outer two of which become
            // vertical lines at 0 and 10.
            const double t = (edge - a.x()) / (b.x() - a.x());
            if (t > 0 && t < 1) cuts[n++] = t;
        }
    }
    // An edge running right to left meets the right border first, so its cuts come out in reverse.
    if (n == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
    cuts[n] = 1;
    for (int k = 0; k < n; ++k) {
        // The original end points are used unchanged, so neighbouring edges meet at exactly the
        // same height and the winding closes.
        const QPointF p = k == 0 ? a : a + (b - a) * cuts[k];
        const QPointF q = k + 1 == n ? b : a + (b - a) * cuts[k + 1];
        line({std::clamp(p.x(), 0.0, w), p.y()}, {std::clamp(q.x(), 0.0, w), q.y()});
    }
}

void GreyCanvas::accumulate(std::span<const QPointF> pixels, Box& box) {
    box = {0, 0, -1, -1};
    if (pixels.size() < 3 || !image_) return;
    double minX = pixels[0].x(), maxX = minX, minY = pixels[0].y(), maxY = minY;
    for (const QPointF& p : pixels) {
        // The check runs before the first edge is written, so giving up leaves the plane zero and
        // the box empty.
        if (!finite(p)) return;
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    box = pixelBox(QRectF(QPointF(minX, minY), QPointF(maxX, maxY)));
    if (box.x0 > box.x1) return;
    // The modulo joins the last point to the first and closes the outline.
    for (std::size_t k = 0; k < pixels.size(); ++k) lineClippedX(pixels[k], pixels[(k + 1) % pixels.size()]);
}

void GreyCanvas::integrate(const Box& box) {
    for (int y = box.y0; y <= box.y1; ++y) {
        float* row = coverage_.data() + static_cast<std::size_t>(y) * stride_;
        float sum = 0;
        for (int x = box.x0; x <= box.x1; ++x) {
            sum += row[x];
            // The absolute value makes the outline's direction irrelevant, and the limit of 1
            // keeps areas wound more than once from counting double.
            row[x] = std::min(std::abs(sum), 1.0f);
        }
    }
}

void GreyCanvas::composite(const Box& box, double grey) {
    if (box.x0 > box.x1) return;
    const double grey255 = std::clamp(grey, 0.0, 1.0) * 255.0;
    // Edges write beyond the box. With a width of 10 the box ends at 9, but an edge clamped to 10
    // fills columns 10 and 11, so clearing goes two columns further, up to the last spare one.
    const int clearEnd = std::min(box.x1 + 2, width_ + 1);
    for (int y = box.y0; y <= box.y1; ++y) {
        float* row = coverage_.data() + static_cast<std::size_t>(y) * stride_;
        uchar* out = image_->scanLine(y);
        for (int x = box.x0; x <= box.x1; ++x) {
            double c = row[x];
            // The excluded share lowers the coverage, so edge pixels are painted in part and inner
            // ones not at all.
            if (excluded_ && c > 0) c *= kept(x, y);
            if (c > 0) out[x] = blend(out[x], grey255, c);
        }
        std::fill(row + box.x0, row + clearEnd + 1, 0.0f);
    }
}

void GreyCanvas::fillPolygon(std::span<const QPointF> points, double grey) {
    if (!image_) return;
    const Affine t(transform);
    // Clearing keeps the vector's memory, so repeated drawing needs no allocation once it has
    // grown.
    outline_.clear();
    for (const QPointF& p : points) outline_.push_back(t.map(p.x(), p.y()));
    Box box;
    accumulate(outline_, box);
    integrate(box);
    composite(box, grey);
}

void GreyCanvas::fillRect(const QRectF& r, double grey) {
    const QPointF corners[] = {r.topLeft(), r.topRight(), r.bottomRight(), r.bottomLeft()};
    fillPolygon(corners, grey);
}

void GreyCanvas::fillEllipse(const QRectF& bounds, double grey) {
    if (!image_) return;
    const Affine t(transform);
    const double rx = bounds.width() / 2, ry = bounds.height() / 2;
    const QPointF c = bounds.center();
    // Enough sides that the chord stays within a small fraction of a pixel of the curve.
    const double radius = std::max(std::abs(rx), std::abs(ry)) * t.scale();
    // An infinite or NaN radius must not reach the cast to int below.
    if (!std::isfinite(radius)) return;
    // The gap between chord and curve is about r·π²/(2n²), which this count holds near 1/40 of a
    // pixel. A radius of 5 pixels gives 31.4, so 32 sides; from about 332 pixels on the limit of
    // 256 applies.
    const int sides = std::clamp(static_cast<int>(std::ceil(std::numbers::pi * std::sqrt(radius * 20))), 12, 256);
    outline_.clear();
    for (int k = 0; k < sides; ++k) {
        const double a = 2 * std::numbers::pi * k / sides;
        outline_.push_back(t.map(c.x() + rx * std::cos(a), c.y() + ry * std::sin(a)));
    }
    Box box;
    accumulate(outline_, box);
    integrate(box);
    composite(box, grey);
}

void GreyCanvas::stroke(std::span<const QPointF> points, double width, double grey, Cap cap, bool closed) {
    // The negated comparison also turns away a NaN width. A single point passes and draws a dot.
    if (!image_ || points.empty() || !(width > 0)) return;
    const Affine t(transform);
    bool invertible = false;
    const QTransform inverse = transform.inverted(&invertible);
    if (!invertible) return;
    const Affine back(inverse);
    const double k = t.scale();  // pixels per unit: the ramp is one pixel wide
    const double hw = width / 2;
    // Half the width plus one pixel, so the box of a segment includes its soft border.
    const double reach = hw + 1 / k;
    // The share of a pixel-wide window centred `d` from the middle line that lies within the
    // stroke's width: a one-pixel ramp at each side, and the true share for hairlines.
    const auto across = [hw, k](double d) {
        return std::clamp(std::min((d + hw) * k, 0.5) - std::max((d - hw) * k, -0.5), 0.0, 1.0);
    };
    const std::size_t n = points.size();
    const std::size_t segments = closed ? n : std::max<std::size_t>(n - 1, 1);
    // Starts inverted, so the first segment's box replaces it, and composite skips it if no
    // segment was drawn.
    Box all{width_, height_, -1, -1};
    for (std::size_t s = 0; s < segments; ++s) {
        const QPointF a = points[s];
        const QPointF b = n == 1 ? a : points[(s + 1) % n];
        if (!finite(a) || !finite(b)) continue;
        const QPointF ab = b - a;
        const double length2 = QPointF::dotProduct(ab, ab);
        const double length = std::sqrt(length2);
        // A segment without length has no direction to cut along, so it keeps the round shape.
        const bool flatStart = cap == Cap::flat && !closed && s == 0 && length > 0;
        const bool flatEnd = cap == Cap::flat && !closed && s + 1 == segments && length > 0;
        // The four corners are mapped separately because under a rotation any of them can be the
        // outermost.
        const QRectF local = QRectF(a, b).normalized().adjusted(-reach, -reach, reach, reach);
        const QPointF c0 = t.map(local.left(), local.top()), c1 = t.map(local.right(), local.top());
        const QPointF c2 = t.map(local.left(), local.bottom()), c3 = t.map(local.right(), local.bottom());
        const Box box = pixelBox(QRectF(QPointF(std::min({c0.x(), c1.x(), c2.x(), c3.x()}), std::min({c0.y(), c1.y(), c2.y(), c3.y()})),
                                        QPointF(std::max({c0.x(), c1.x(), c2.x(), c3.x()}), std::max({c0.y(), c1.y(), c2.y(), c3.y()}))));
        if (box.x0 > box.x1) continue;
        all = {std::min(all.x0, box.x0), std::min(all.y0, box.y0), std::max(all.x1, box.x1), std::max(all.y1, box.y1)};
        for (int y = box.y0; y <= box.y1; ++y) {
            float* row = coverage_.data() + static_cast<std::size_t>(y) * stride_;
            for (int x = box.x0; x <= box.x1; ++x) {
                const QPointF p = back.map(x + 0.5, y + 0.5) - a;
                // The position along the segment, 0 at a and 1 at b, not yet limited to it.
                const double along = length2 > 0 ? QPointF::dotProduct(p, ab) / length2 : 0.0;
                double c;
                if ((flatStart && along < 0) || (flatEnd && along > 1)) {
                    // Beyond a flat end: the side distance, cut off square at the end.
                    c = across(std::abs(p.x() * ab.y() - p.y() * ab.x()) / length);
                } else {
                    // Limiting the position to the segment makes points past an end measure to the
                    // end itself, which produces the round joins and caps.
                    const QPointF nearest = p - ab * std::clamp(along, 0.0, 1.0);
                    c = across(std::sqrt(QPointF::dotProduct(nearest, nearest)));
                }
                // A one-pixel ramp centred on the end: pixels right at it get 0.5, and those half
                // a pixel inside get 1.
                if (flatStart) c = std::min(c, std::clamp(along * length * k + 0.5, 0.0, 1.0));
                if (flatEnd) c = std::min(c, std::clamp((1 - along) * length * k + 0.5, 0.0, 1.0));
                // Taking the maximum instead of adding keeps joins, where segments overlap, from
                // growing stronger.
                row[x] = std::max(row[x], static_cast<float>(c));
            }
        }
    }
    // Painted once for the whole line, so overlapping segments blend with the old grey a single
    // time.
    composite(all, grey);
}

void GreyCanvas::addSpot(QPointF centre, double radius, double alpha) {
    if (!image_ || !(radius > 0) || !finite(centre)) return;
    bool invertible = false;
    const QTransform inverse = transform.inverted(&invertible);
    if (!invertible) return;
    const Affine back(inverse);
    const Box box = pixelBox(transform.mapRect(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius)));
    const double peak = std::clamp(alpha, 0.0, 1.0) * 255.0;
    for (int y = box.y0; y <= box.y1; ++y) {
        uchar* out = image_->scanLine(y);
        for (int x = box.x0; x <= box.x1; ++x) {
            const QPointF p = back.map(x + 0.5, y + 0.5) - centre;
            const double f = 1 - std::sqrt(QPointF::dotProduct(p, p)) / radius;
            if (f <= 0) continue;
            const double add = peak * f * (excluded_ ? kept(x, y) : 1.0);
            // Rounded, then capped at white. With alpha 0.5, halfway to the rim, 127.5 · 0.5 =
            // 63.75 adds 64.
            out[x] = static_cast<uchar>(std::min(255.0, out[x] + std::floor(add + 0.5)));
        }
    }
}

void GreyCanvas::multiplyShading(const QRectF& area, QPointF from, QPointF to, std::span<const Stop> stops) {
    if (!image_ || stops.empty()) return;
    bool invertible = false;
    const QTransform inverse = transform.inverted(&invertible);
    if (!invertible) return;
    const Affine back(inverse);
    const Affine t(transform);
    const QPointF corners[] = {area.topLeft(), area.topRight(), area.bottomRight(), area.bottomLeft()};
    outline_.clear();
    for (const QPointF& p : corners) outline_.push_back(t.map(p.x(), p.y()));
    Box box;
    accumulate(outline_, box);
    integrate(box);
    if (box.x0 > box.x1) return;
    const QPointF axis = to - from;
    const double axis2 = QPointF::dotProduct(axis, axis);
    // The same clearing width as in composite, since accumulate has written the same spare cells
    // here.
    const int clearEnd = std::min(box.x1 + 2, width_ + 1);
    for (int y = box.y0; y <= box.y1; ++y) {
        float* row = coverage_.data() + static_cast<std::size_t>(y) * stride_;
        uchar* out = image_->scanLine(y);
        for (int x = box.x0; x <= box.x1; ++x) {
            double c = row[x];
            if (excluded_ && c > 0) c *= kept(x, y);
            if (!(c > 0)) continue;
            const QPointF p = back.map(x + 0.5, y + 0.5) - from;
            // The pixel's position along the axis, limited to its ends. If both ends coincide, the
            // first stop applies everywhere.
            const double at = axis2 > 0 ? std::clamp(QPointF::dotProduct(p, axis) / axis2, 0.0, 1.0) : 0.0;
            double g = stops.front().grey;
            for (std::size_t s = 1; s < stops.size(); ++s) {
                // Relies on stops ordered by rising offset. Positions up to the first stop take
                // its grey, those past the last keep the last one's.
                if (at <= stops[s - 1].at) break;
                const double span = stops[s].at - stops[s - 1].at;
                // Stops at the same offset make a hard step to the later grey, and the test on
                // span avoids dividing by zero.
                g = at >= stops[s].at || span <= 0 ? stops[s].grey
                                                    : stops[s - 1].grey + (stops[s].grey - stops[s - 1].grey) * (at - stops[s - 1].at) / span;
            }
            // Coverage mixes between no change and the full factor: at c = 0.5 and g = 0, a grey
            // of 200 becomes 100.
            out[x] = static_cast<uchar>(std::clamp(out[x] * (1 - c + c * g) + 0.5, 0.0, 255.0));
        }
        std::fill(row + box.x0, row + clearEnd + 1, 0.0f);
    }
}

}  // namespace morlane
