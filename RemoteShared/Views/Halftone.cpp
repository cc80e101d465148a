/*
 * Renders a scene as a field of dots whose sizes follow its brightness. layers lets the scene
 * paint two grey images with one pixel per cell, dots turns each cell into at most one dot after
 * adding dust and ripple rings, and fill rasterizes the dots into one coverage plane per colour
 * group and blends them into the target. draw runs the three in this order, which matters because
 * dots reads the images and the grid size that layers left behind. Images, lists and planes are
 * members and are reused from frame to frame.
 */
#include "RemoteShared/Views/Halftone.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPaintDevice>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace morlane {

namespace {

// A ring adds to a cell only where its amplitude is above this.
constexpr double rippleFloor = 0.02;

// floor and ceil for values well inside the int range, without a call into the maths library.
int floorInt(double v) {
    // The cast truncates towards zero, which is too high for negative fractions: -1.2 becomes -1
    // and is corrected to -2.
    const int i = static_cast<int>(v);
    return i > v ? i - 1 : i;
}
int ceilInt(double v) {
    // Truncation is too low for positive fractions: 1.2 becomes 1 and is corrected to 2.
    const int i = static_cast<int>(v);
    return i < v ? i + 1 : i;
}

}  // namespace

// Partial cells at the right and bottom count as whole ones: 101 by 50 units with a cell of 10
// give 11 columns and 5 rows. A size without cells, or with more than maxCells, gives {0, 0}.
std::pair<int, int> HalftoneRenderer::grid(QSizeF size, double cell) {
    cell = std::max(cell, 2.0);
    const double columns = std::ceil(size.width() / cell);
    const double rows = std::ceil(size.height() / cell);
    // Also rejects NaN and infinite sizes: every comparison with NaN is false.
    if (!(columns >= 1 && rows >= 1 && columns * rows <= maxCells)) return {0, 0};
    return {static_cast<int>(columns), static_cast<int>(rows)};
}

// Depends on the cell alone, so a speck of dust stays in its place from frame to frame. The
// unsigned arithmetic wraps by design, and the result lies in steps of 1/10000 from 0 to 0.9999.
double HalftoneRenderer::dustHash(std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = x * 374761393u + y * 668265263u;
    h ^= h >> 13;
    h *= 1274126177u;
    h ^= h >> 16;
    return static_cast<double>(h % 10000u) / 10000.0;
}

bool HalftoneRenderer::layers(QSizeF size, const HalftoneStyle& style, double time, const HalftoneScene& scene) {
    const auto [columns, rows] = grid(size, style.cell);
    // grid returns both counts as zero or neither, so testing one is enough.
    if (columns < 1) {
        // With zero counts a following call of dots returns an empty list instead of reading stale
        // images.
        columns_ = rows_ = 0;
        return false;
    }
    // Images are made anew only when the grid changes. One that could not be allocated has width
    // 0, so the next call tries again.
    if (bone_.width() != columns || bone_.height() != rows) {
        bone_ = QImage(columns, rows, QImage::Format_Grayscale8);
        ember_ = QImage(columns, rows, QImage::Format_Grayscale8);
        // Every cell may hold a dot.
        dots_.reserve(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    }
    if (bone_.isNull() || ember_.isNull()) {
        columns_ = rows_ = 0;
        return false;
    }
    columns_ = columns;
    rows_ = rows;
    // Needed on each call: a new QImage holds undefined pixels, and a reused one holds the last
    // frame.
    bone_.fill(0);
    ember_.fill(0);
    // Stretches the full size over the full grid, so 101 units on 11 columns scale by 11/101 and
    // the scene's far edge meets the last column's edge.
    const QTransform toGrid = QTransform::fromScale(columns / size.width(), rows / size.height());
    boneCanvas_.begin(bone_, toGrid);
    emberCanvas_.begin(ember_, toGrid);
    HalftoneLayers layers{boneCanvas_, emberCanvas_, bone_, ember_, size};
    // An empty scene leaves both layers black, and the call still succeeds, so dust and rings
    // appear.
    if (scene) scene(layers, time);
    return true;
}

// Returns a reference to the member list, which the next call overwrites.
const std::vector<HalftoneDot>& HalftoneRenderer::dots(double time, double now, const HalftoneStyle& style,
                                                       const std::vector<HalftoneRipple>& ripples) {
    dots_.clear();
    if (columns_ < 1 || rows_ < 1) return dots_;
    // The same lower limit as in grid, so that cell positions agree with the cell count.
    const double cell = std::max(style.cell, 2.0);

    active_.clear();
    for (const auto& ripple : ripples) {
        const double age = now - ripple.date;
        // Skips rings not yet started or already finished. A life of 0 fails too, before it is
        // divided by, as does NaN.
        if (!(age >= 0 && age < ripple.life)) continue;
        const double peak = ripple.strength * (1 - age / ripple.life);
        // a = peak · e^(−k²) exceeds the floor only while k² < ln(peak / floor); a ring that
        // cannot reach the floor anywhere is left out. The margin keeps borderline cells
        // computed in full.
        if (!(peak > rippleFloor)) continue;
        // For a peak of 1 this is ln(50), about 3.91, so the ring reaches about 1.98 widths to
        // either side.
        const double kMax2 = std::log(peak / rippleFloor) + 1e-9;
        const double ring = age * ripple.speed;
        const double spread = std::abs(ripple.width) * std::sqrt(kMax2);
        // The extra unit on both sides is slack, so this quick test does not drop a cell that the
        // exact one would keep.
        const double inner = std::max(ring - spread - 1, 0.0);
        const double outer = ring + spread + 1;
        if (!std::isfinite(inner) || !std::isfinite(outer)) {
            // Without finite limits the range from 0 to infinity lets the cells through to the
            // exact tests.
            active_.push_back({&ripple, age, kMax2, 0, std::numeric_limits<double>::infinity()});
        } else {
            active_.push_back({&ripple, age, kMax2, inner * inner, outer * outer});
        }
    }

    // With a cell of 10 and a dotScale of 1, a full dot has radius 5 and just touches its
    // neighbours.
    const double maxRadius = cell * 0.5 * style.dotScale;
    const double phase = time * 1.7;
    const bool dust = style.dust > 0;
    // QImage pads its rows, so the distance between rows can exceed the column count.
    const qsizetype boneStride = bone_.bytesPerLine();
    const qsizetype emberStride = ember_.bytesPerLine();
    const uchar* bonePixels = bone_.constBits();
    const uchar* emberPixels = ember_.constBits();
    for (int y = 0; y < rows_; ++y) {
        const uchar* boneRow = bonePixels + y * boneStride;
        const uchar* emberRow = emberPixels + y * emberStride;
        const double cy = cell * (y + 0.5);
        for (int x = 0; x < columns_; ++x) {
            const double cx = cell * (x + 0.5);
            double b = boneRow[x] / 255.0;
            double e = emberRow[x] / 255.0;
            // Dust replaces nearly black cells, those with bytes up to 7. Without dust they keep
            // their faint grey.
            if (b < 0.03 && dust) {
                const double v = dustHash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                b = 0;
                // style.dust acts as the share of dark cells that get a speck, as the hash is
                // compared with it.
                if (v < style.dust) {
                    const double i = static_cast<double>(y) * columns_ + x;
                    // The sine part runs from 0.1 to 1 and the hash part from 0.4 to just under 1,
                    // so dust stays at or below 0.09. The cell's index shifts the phase, so
                    // neighbours twinkle out of step.
                    b = (std::sin(phase + i * 0.7) * 0.45 + 0.55) * (v * 0.6 / style.dust + 0.4) * 0.09;
                }
            }
            double ox = 0;
            double oy = 0;
            for (const auto& [ripple, age, kMax2, innerSq, outerSq] : active_) {
                const double dx = cx - ripple->center.x();
                const double dy = cy - ripple->center.y();
                const double d2 = dx * dx + dy * dy;
                // Comparing squares rejects most distant cells before the square root and the
                // exponential are needed.
                if (d2 < innerSq || d2 > outerSq) continue;
                // At the exact centre d would be 0; the minimum keeps dx / d and dy / d at 0
                // there.
                const double d = std::max(std::sqrt(d2), 0.001);
                // The distance from the ring's middle, in ring widths. A width of 0 gives an
                // infinite or NaN k, and the two tests that follow drop both.
                const double k = (d - age * ripple->speed) / ripple->width;
                if (k * k > kMax2) continue;
                const double a = ripple->strength * std::exp(-(k * k)) * (1 - age / ripple->life);
                if (!(a > rippleFloor)) continue;
                // Cells that are already lit gain more than dark ones. b changes from ring to
                // ring, so an earlier ring can lift a cell into the stronger case.
                b += (b > 0.05 ? 0.4 : 0.26) * a;
                e += a * ripple->ember;
                // dx / d and dy / d form a unit vector away from the centre, so a positive push
                // moves the dot outwards.
                ox += dx / d * a * ripple->push;
                oy += dy / d * a * ripple->push;
            }
            // Ember sets the size when 0.62 of it is at least b: with b = 0.3 and e = 0.6 the
            // level is 0.372.
            double level = (e > 0.05 && e * 0.62 >= b) ? e * 0.62 : b;
            level = std::min(level, 1.0);
            // The square root makes the dot's area, not its radius, follow the level: 0.25 gives
            // half the radius.
            const double r = maxRadius * std::sqrt(level);
            // Leaves out dots too small to matter, and NaN as well through the negated test.
            if (!(r >= 0.38)) continue;
            const auto group = e > 0.5 ? HalftoneDot::hot : e > 0.18 ? HalftoneDot::mid : HalftoneDot::low;
            dots_.push_back({cx + ox, cy + oy, r, group});
        }
    }
    return dots_;
}

void HalftoneRenderer::fill(QImage& target, double scale, const std::vector<HalftoneDot>& dots, const HalftoneStyle& style) {
    if (target.format() != QImage::Format_ARGB32_Premultiplied || dots.empty()) return;
    const int width = target.width();
    const int height = target.height();
    const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Three planes lie one after the other, one per group. They must start at zero, because dots
    // are merged in by maximum.
    if (coverage_.size() != plane * 3) coverage_.assign(plane * 3, 0);
    else std::memset(coverage_.data(), 0, coverage_.size());

    // Coverage of a disc over a pixel, from the distance of the pixel's centre to the rim: a
    // one-pixel ramp across the edge. The ramp overstates small discs, so a disc of less than
    // two pixels' radius is scaled to cover its true area in all.
    if (stamps_.size() != stampSlots) stamps_.assign(stampSlots, Stamp{});
    // The rows touched so far, starting out empty, so the blending below can pass over the rest.
    int top = height;
    int bottom = -1;
    for (const auto& dot : dots) {
        const double cx = dot.x * scale;
        const double cy = dot.y * scale;
        const double r = dot.r * scale;
        // Far outside any canvas (and NaN): nothing to draw, and out of the int range below.
        if (!(r > 0 && r < 1e6 && std::abs(cx) < 1e6 && std::abs(cy) < 1e6)) continue;
        // The pixel holding the centre, and the centre's place within it (exact for centres
        // at or right of and below the origin, which the shared shapes need).
        const double ix = floorInt(cx);
        const double iy = floorInt(cy);
        const double fx = cx - ix;
        const double fy = cy - iy;
        // The pixels whose centres lie within r + 0.5 of the disc's centre, relative to (ix, iy).
        const int sx0 = floorInt(fx - r - 1) + 1;
        // With the centre at 0.5 and radius 1, the columns run from -1 to 1. A pixel centre
        // exactly r + 0.5 away is left out, as its coverage is 0.
        const int sx1 = ceilInt(fx + r) - 1;
        const int sy0 = floorInt(fy - r - 1) + 1;
        const int sy1 = ceilInt(fy + r) - 1;
        if (ix + sx1 < 0 || iy + sy1 < 0 || ix + sx0 >= width || iy + sy0 >= height) continue;
        // The unclipped corner is kept beside the clipped one, since the offset into a stamp is
        // counted from it.
        const int px0 = static_cast<int>(ix) + sx0;
        const int py0 = static_cast<int>(iy) + sy0;
        const int x0 = std::max(0, px0);
        const int x1 = std::min(width - 1, static_cast<int>(ix) + sx1);
        const int y0 = std::max(0, py0);
        const int y1 = std::min(height - 1, static_cast<int>(iy) + sy1);
        if (x0 > x1 || y0 > y1) continue;
        top = std::min(top, y0);
        bottom = std::max(bottom, y1);

        const int stampWidth = sx1 - sx0 + 1;
        const int stampHeight = sy1 - sy0 + 1;
        // Stamps hold shapes up to Stamp::side in each direction. Dots of equal radius and equal
        // place within their pixel can share one.
        const bool shared = cx >= 0 && cy >= 0 && stampWidth <= Stamp::side && stampHeight <= Stamp::side;
        Stamp* stamp = nullptr;
        if (shared) {
            std::uint64_t key = std::bit_cast<std::uint64_t>(r) * 0x9E3779B97F4A7C15ull;
            key ^= std::bit_cast<std::uint64_t>(fx) * 0xC2B2AE3D27D4EB4Full;
            key ^= std::bit_cast<std::uint64_t>(fy) * 0x165667B19E3779F9ull;
            // Each key maps to one slot, so a different shape landing there overwrites it. The
            // comparison that follows checks the real values, so a clash costs a redraw and does
            // not give a wrong shape.
            stamp = &stamps_[(key >> 40) % stampSlots];
            if (stamp->r != r || stamp->fx != fx || stamp->fy != fy) {
                double gain = 255.0;
                if (r < 2) {
                    // The whole ramp, clipped or not, against the disc's area.
                    double sum = 0;
                    for (int sy = sy0; sy <= sy1; ++sy) {
                        const double dy = sy + 0.5 - fy;
                        for (int sx = sx0; sx <= sx1; ++sx) {
                            const double dx = sx + 0.5 - fx;
                            sum += std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
                        }
                    }
                    // A disc of radius 0.5 centred in a pixel has a ramp sum of 1 but an area of
                    // 0.785, so the gain falls to about 200 and the pixel gets 200 instead of 255.
                    // The gain is not raised above 255.
                    if (sum > 0) gain *= std::min(1.0, std::numbers::pi * r * r / sum);
                }
                for (int sy = sy0; sy <= sy1; ++sy) {
                    const double dy = sy + 0.5 - fy;
                    std::uint8_t* row = stamp->values + (sy - sy0) * stampWidth;
                    for (int sx = sx0; sx <= sx1; ++sx) {
                        const double dx = sx + 0.5 - fx;
                        const double c = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
                        row[sx - sx0] = static_cast<std::uint8_t>(c * gain + 0.5);
                    }
                }
                // These three identify the stamp's contents for later dots, so they have to change
                // together with the values.
                stamp->r = r;
                stamp->fx = fx;
                stamp->fy = fy;
            }
        }

        // The group is used as an index, and so must run from 0 to 2 in the order of the colours
        // below.
        std::uint8_t* planeStart = coverage_.data() + plane * dot.group;
        if (stamp) {
            for (int py = y0; py <= y1; ++py) {
                // Skips the rows and columns of the stamp that fall outside the canvas.
                const std::uint8_t* from = stamp->values + (py - py0) * stampWidth + (x0 - px0);
                std::uint8_t* row = planeStart + static_cast<std::size_t>(py) * width;
                // The maximum merges overlapping dots of a group into one shape, without brighter
                // seams where they meet.
                for (int px = x0; px <= x1; ++px, ++from) row[px] = std::max(row[px], *from);
            }
            continue;
        }
        // A disc too large for a stamp, or reaching left of or above the canvas: pixel by pixel.
        double gain = 255.0;
        // Sums over the whole disc, including what lies outside the canvas, so a dot cut by the
        // border keeps the brightness it would have inside.
        if (r < 2) {
            double sum = 0;
            for (int py = py0; py <= static_cast<int>(iy) + sy1; ++py) {
                const double dy = py + 0.5 - cy;
                for (int px = px0; px <= static_cast<int>(ix) + sx1; ++px) {
                    const double dx = px + 0.5 - cx;
                    sum += std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
                }
            }
            if (sum > 0) gain *= std::min(1.0, std::numbers::pi * r * r / sum);
        }
        for (int py = y0; py <= y1; ++py) {
            const double dy = py + 0.5 - cy;
            std::uint8_t* row = planeStart + static_cast<std::size_t>(py) * width;
            for (int px = x0; px <= x1; ++px) {
                const double dx = px + 0.5 - cx;
                const double c = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
                const auto v = static_cast<std::uint8_t>(c * gain + 0.5);
                if (v > row[px]) row[px] = v;
            }
        }
    }
    if (bottom < 0) return;

    const QRgb colours[3] = {style.bone.rgba(), style.emberMid.rgba(), style.ember.rgba()};
    std::uint32_t premultiplied[3][4];  // a, r, g, b at full coverage
    for (int g = 0; g < 3; ++g) {
        // The target holds premultiplied colours, so the group colours are converted once, ahead
        // of the loops.
        const QRgb c = qPremultiply(colours[g]);
        premultiplied[g][0] = qAlpha(c);
        premultiplied[g][1] = qRed(c);
        premultiplied[g][2] = qGreen(c);
        premultiplied[g][3] = qBlue(c);
    }
    // A group's colour alone over a transparent pixel, by coverage: the blend below, precomputed.
    QRgb alone[3][256];
    for (int g = 0; g < 3; ++g) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            // Adding 127 before dividing by 255 rounds to nearest: an alpha of 200 at coverage 128
            // gives 100.
            const std::uint32_t sa = (premultiplied[g][0] * c + 127) / 255;
            const std::uint32_t r = (premultiplied[g][1] * c + 127) / 255;
            const std::uint32_t gr = (premultiplied[g][2] * c + 127) / 255;
            const std::uint32_t b = (premultiplied[g][3] * c + 127) / 255;
            alone[g][c] = qRgba(static_cast<int>(std::min(r, sa)), static_cast<int>(std::min(gr, sa)),
                                static_cast<int>(std::min(b, sa)), static_cast<int>(sa));
        }
    }
    for (int py = top; py <= bottom; ++py) {
        auto* out = reinterpret_cast<QRgb*>(target.scanLine(py));
        const std::size_t rowStart = static_cast<std::size_t>(py) * width;
        for (int px = 0; px < width; ++px) {
            const std::size_t at = rowStart + px;
            const std::uint32_t c0 = coverage_[at];
            const std::uint32_t c1 = coverage_[plane + at];
            const std::uint32_t c2 = coverage_[2 * plane + at];
            if ((c0 | c1 | c2) == 0) continue;
            // Pixels that are still transparent and touched by one group take a precomputed
            // colour, which matches what the general blend would give. The next two cases do the
            // same for the other groups.
            if (out[px] == 0 && (c0 | c1) == 0) {
                out[px] = alone[2][c2];
                continue;
            }
            if (out[px] == 0 && (c0 | c2) == 0) {
                out[px] = alone[1][c1];
                continue;
            }
            if (out[px] == 0 && (c1 | c2) == 0) {
                out[px] = alone[0][c0];
                continue;
            }
            std::uint32_t a = qAlpha(out[px]), r = qRed(out[px]), g = qGreen(out[px]), b = qBlue(out[px]);
            const std::uint32_t cov[3] = {c0, c1, c2};
            // Groups are laid over each other in the order bone, emberMid, ember, so the hottest
            // ends up on top.
            for (int k = 0; k < 3; ++k) {
                if (cov[k] == 0) continue;
                const std::uint32_t sa = (premultiplied[k][0] * cov[k] + 127) / 255;
                const std::uint32_t inv = 255 - sa;
                // Source over destination: an alpha of 100 over 200 leaves 155/255 of the old,
                // 122, and gives 222.
                a = sa + (a * inv + 127) / 255;
                r = (premultiplied[k][1] * cov[k] + 127) / 255 + (r * inv + 127) / 255;
                g = (premultiplied[k][2] * cov[k] + 127) / 255 + (g * inv + 127) / 255;
                b = (premultiplied[k][3] * cov[k] + 127) / 255 + (b * inv + 127) / 255;
            }
            // Premultiplied pixels need channels no greater than alpha, so they are capped at it.
            out[px] = qRgba(static_cast<int>(std::min(r, a)), static_cast<int>(std::min(g, a)),
                            static_cast<int>(std::min(b, a)), static_cast<int>(a));
        }
    }
}

void HalftoneRenderer::draw(QPainter& canvas, QSizeF size, double time, double now, const HalftoneStyle& style,
                            const std::vector<HalftoneRipple>& ripples, const HalftoneScene& scene) {
    // If the layers cannot be made, the canvas is left untouched.
    if (!layers(size, style, time, scene)) return;
    const auto& field = dots(time, now, style, ripples);
    // Dots are in logical units, and this factor takes them to device pixels, so they stay sharp
    // on high-density screens.
    const double scale = canvas.device() ? canvas.device()->devicePixelRatioF() : 1.0;
    const int width = static_cast<int>(std::ceil(size.width() * scale));
    const int height = static_cast<int>(std::ceil(size.height() * scale));
    if (frame_.width() != width || frame_.height() != height) {
        frame_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    }
    if (frame_.isNull()) return;
    // The frame is reused, so the last picture has to go; fill blends over what it finds and takes
    // its shortcuts where a pixel is 0.
    frame_.fill(Qt::transparent);
    fill(frame_, scale, field, style);
    // The target is width / scale, not size, so that frame pixels match device pixels one to one:
    // 100.3 units at scale 2 make 201 pixels, drawn over 100.5 units.
    canvas.drawImage(QRectF(0, 0, width / scale, height / scale), frame_, QRectF(frame_.rect()));
}

// Draws the same dots through QPainter, with the painter's own transform and antialiasing instead
// of stamps and planes.
void HalftoneRenderer::fillWithPaths(QPainter& painter, const std::vector<HalftoneDot>& dots, const HalftoneStyle& style) {
    const QColor* colours[3] = {&style.bone, &style.emberMid, &style.ember};
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int g = 0; g < 3; ++g) {
        QPainterPath path;
        // With the winding rule overlapping dots form one area; the default odd-even rule would
        // leave holes where they cross.
        path.setFillRule(Qt::WindingFill);
        for (const auto& dot : dots)
            if (dot.group == g) path.addEllipse(QPointF(dot.x, dot.y), dot.r, dot.r);
        // One fill per group, in the same order as in fill, so a translucent colour does not build
        // up where dots of a group overlap.
        painter.fillPath(path, *colours[g]);
    }
    painter.restore();
}

}  // namespace morlane
