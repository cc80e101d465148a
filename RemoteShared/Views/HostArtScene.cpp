/*
 * Paints two pictures, a wavy line with a corner glow and a hand reaching for a pointer, into the
 * brightness and heat layers of a halftone frame. HostArtScene::draw picks the scene and returns a
 * closure that the renderer calls; the closure passes the layers to strip or rail. These place
 * shapes by fractions of the view size and draw them through the canvases, while glow writes
 * pixels of the brightness image directly. Paint order matters, since later fills and shading act
 * on what is already there. Code that changes a canvas transform puts it back afterwards.
 */
#include "RemoteShared/Views/HostArtScene.hpp"

#include <QtMath>
#include <algorithm>
#include <cmath>

namespace morlane {

namespace {

using Cap = GreyCanvas::Cap;

// A wide dark stroke under a narrower lighter one along the same line.
void strokeTwice(GreyCanvas& canvas, std::initializer_list<QPointF> points, double darkWidth, double lightGrey,
                 double lightWidth) {
    // The span only borrows the caller's braced list, which lives until the call's full expression
    // ends, so it must not be kept.
    const std::span<const QPointF> line(points.begin(), points.size());
    canvas.stroke(line, darkWidth, 0.04, Cap::round);
    canvas.stroke(line, lightWidth, lightGrey, Cap::round);
}

void strokeOnce(GreyCanvas& canvas, std::initializer_list<QPointF> points, double grey, double width) {
    canvas.stroke(std::span<const QPointF>(points.begin(), points.size()), width, grey, Cap::round);
}

// An arc by increasing angle, as a polyline.
void strokeArc(GreyCanvas& canvas, QPointF centre, double radius, double from, double to, double grey, double width) {
    // Sixteen segments need seventeen points, because both end angles are included. With y
    // pointing down, a growing angle runs clockwise on screen.
    constexpr int steps = 16;
    QPointF points[steps + 1];
    for (int k = 0; k <= steps; ++k) {
        const double a = from + (to - from) * k / steps;
        points[k] = centre + QPointF(radius * std::cos(a), radius * std::sin(a));
    }
    canvas.stroke(points, width, grey, Cap::round);
}

double glowIntensity(HostArtMood mood) {
    switch (mood) {
    case HostArtMood::live: return 0.5;
    case HostArtMood::calm: return 0.5;
    case HostArtMood::paused: return 0.26;
    case HostArtMood::attention: return 0.4;
    }
    return 0.5;
}

}  // namespace

const std::array<double, 64>& HostArtScenes::bayer() {
    static const std::array<double, 64> table = [] {
        constexpr int m[64] = {0,  32, 8,  40, 2,  34, 10, 42, 48, 16, 56, 24, 50, 18, 58, 26,
                               12, 44, 4,  36, 14, 46, 6,  38, 60, 28, 52, 20, 62, 30, 54, 22,
                               3,  35, 11, 43, 1,  33, 9,  41, 51, 19, 59, 27, 49, 17, 57, 25,
                               15, 47, 7,  39, 13, 45, 5,  37, 63, 31, 55, 23, 61, 29, 53, 21};
        std::array<double, 64> t{};
        // The half step keeps thresholds strictly between 0 and 1, from 0.5/64 to 63.5/64, so a
        // level of 0 lights no pixel and a level of 1 lights all of them.
        for (int k = 0; k < 64; ++k) t[k] = (m[k] + 0.5) / 64.0;
        return t;
    }();
    return table;
}

void HostArtScenes::glow(HalftoneLayers& layers, QPointF centre, double radius, double intensity) {
    QImage& image = layers.boneImage;
    // Both tests guard divisions below: a null image has no columns or rows, and the falloff
    // divides by the radius. The negated comparison also turns away NaN.
    if (image.isNull() || !(radius > 0)) return;
    const int columns = image.width();
    const int rows = image.height();
    const double pw = layers.size.width() / columns;
    const double ph = layers.size.height() / rows;
    // Grey follows the square of the radius ratio, so it scales with dot area. At a pitch of 2
    // points this gives (0.85 / 1.1)² ≈ 0.597, stored as 152; very fine pitches are capped at 255.
    const double lit = std::round(std::min(std::pow(0.85 / (std::min(pw, ph) * 0.5 * 1.1), 2.0), 1.0) * 255.0);
    const auto t = static_cast<uchar>(lit);
    const auto& thresholds = bayer();
    uchar* pixels = image.bits();
    // Scan lines may be padded, so rows are stepped by the stride and not by the column count.
    const qsizetype stride = image.bytesPerLine();
    for (int i = 0; i < rows; ++i) {
        uchar* row = pixels + i * stride;
        const double dy = ph * (i + 0.5) - centre.y();
        for (int j = 0; j < columns; ++j) {
            const double dx = pw * (j + 0.5) - centre.x();
            const double f = std::max(0.0, 1 - std::sqrt(dx * dx + dy * dy) / radius);
            // The level falls linearly from the intensity at the centre to 0 at the radius, and
            // sets the share of pixels lit, not their grey. At intensity 0.5 the centre lights 32
            // of every 64 pixels. The pattern is tied to pixel indices, so it stays put when the
            // centre moves.
            if (thresholds[(i % 8) * 8 + (j % 8)] < intensity * f) row[j] = std::max(row[j], t);
        }
    }
}

std::vector<QPointF> HostArtScenes::wavePoints(double w, double h, double time, HostArtMood mood) {
    std::vector<QPointF> points;
    wavePoints(w, h, time, mood, points);
    return points;
}

void HostArtScenes::wavePoints(double w, double h, double time, HostArtMood mood, std::vector<QPointF>& points) {
    points.clear();
    const double y0 = 0.42 * h;
    const bool moving = mood == HostArtMood::live || mood == HostArtMood::calm;
    const double psi = moving ? 1.6 * time : 0.0;
    for (int k = 0;; ++k) {
        const double x = 2.0 * k;
        // Runs up to 2 points past the width so that the line crosses the right edge: a width of
        // 280 gives x from 0 to 282, 142 points. The negated test also ends the loop for a NaN
        // width.
        if (!(x <= w + 2)) break;
        double y = y0;
        if (mood != HostArtMood::paused) {
            const double u = (x - 0.66 * w) / 70;
            // The 11-point swing fades out around 0.66 of the width, while the 1.2-point ripple
            // covers the whole line. Only the ripple depends on psi, so it alone travels, and it
            // stands still for attention.
            y = y0 + 11 * std::sin(0.05 * x) * std::exp(-(u * u)) + 1.2 * std::sin(0.21 * x - psi);
        }
        points.emplace_back(x, y);
    }
}

double HostArtScenes::pulseAlpha(double time) {
    // The cosine term swings the value between 0.95 and 0.836.
    return std::min(std::max(0.95 * (1 - 0.06 * (1 - std::cos(2 * time))), 0.0), 1.0);
}

QPointF HostArtScenes::pulseCentre(double w, double h) {
    const double x = 0.66 * w;
    // This is the wave at the peak of its bell, where the factor is 1, with psi taken as 0. The
    // spot therefore stays in place while the ripple moves.
    return {x, 0.42 * h + 11 * std::sin(0.05 * x) + 1.2 * std::sin(0.21 * x)};
}

QPointF HostArtScenes::railFingertip(double w, double h, int reach, bool contact) {
    const double s = w / 280;
    // Eases out: reach 0, 1, 2, 3 gives p = 0, 5/9, 8/9, 1, so each step is shorter than the last.
    // The contact gap shifts only the end point and has no effect at reach 0.
    const double q = 1 - std::min(std::max(reach, 0), 3) / 3.0;
    const double p = 1 - q * q;
    const double g = contact ? s * 3 : s * 10;
    return {0.3 * w + (0.58 * w - g - 0.3 * w) * p, 0.46 * h + (0.28 * h + 0.9 * g - 0.46 * h) * p};
}

void HostArtScenes::strip(HalftoneLayers& layers, double time, HostArtMood mood) {
    const double w = layers.size.width();
    const double h = layers.size.height();
    const double pw = w / layers.boneImage.width();
    if (0.6 * w > 0) glow(layers, {0.92 * w, 0.02 * h}, 0.6 * w, glowIntensity(mood));

    GreyCanvas& bone = layers.bone;
    auto& points = bone.scratchPoints();
    wavePoints(w, h, time, mood, points);
    if (mood == HostArtMood::attention) bone.exclude(QRectF(0.3 * w, 0, 0.16 * w, h));
    bone.stroke(points, std::max(0.55 * pw, 1.4), mood == HostArtMood::paused ? 0.5 : 0.8, Cap::flat);
    bone.clearExclusion();

    // The headline sits over this corner; the pixel width snaps its top edge and its width.
    bone.fillRect(QRectF(0, pw * std::floor(0.6 * h / pw), pw * std::ceil(0.76 * w / pw), h), 0);

    if (mood == HostArtMood::live) layers.ember.addSpot(pulseCentre(w, h), 20, pulseAlpha(time));
}

void HostArtScenes::rail(HalftoneLayers& layers, int reach, bool contact) {
    const double w = layers.size.width();
    const double h = layers.size.height();
    const double s = w / 280;
    GreyCanvas& bone = layers.bone;

    // Transform calls apply to points in reverse order: the outline is scaled, turned about its
    // own origin, then moved. Its first vertex is that origin, so it lands exactly on the target
    // the fingertip aims for.
    const QTransform base = bone.transform;
    bone.transform.translate(0.58 * w, 0.28 * h);
    bone.transform.rotate(qRadiansToDegrees(-0.04));
    bone.transform.scale(0.36 * s, 0.36 * s);
    const QPointF pointer[] = {{0, 0}, {0, 250}, {60, 196}, {98, 284}, {134, 268}, {96, 180}, {176, 180}};
    bone.fillPolygon(pointer, 0.13);
    bone.stroke(pointer, 13, 1, Cap::flat, true);
    bone.transform = base;

    const QPointF tip = railFingertip(w, h, reach, contact);
    MorlaneArt::hand(bone, tip, 0.4 * s, -0.5);

    // Comes after the hand, whose shading would otherwise dim the glow's pixels.
    if (0.9 * w > 0) glow(layers, {0.5 * w, 0.42 * h}, 0.9 * w, 0.16);

    if (contact && 30 * s > 0) layers.ember.addSpot((QPointF(0.58 * w, 0.28 * h) + tip) / 2, 30 * s, 0.8);
}

void MorlaneArt::hand(GreyCanvas& canvas, QPointF tip, double scale, double angle) {
    const QTransform base = canvas.transform;
    canvas.transform.translate(tip.x(), tip.y());
    canvas.transform.rotate(qRadiansToDegrees(angle));
    canvas.transform.scale(scale, scale);
    const QTransform local = canvas.transform;

    strokeOnce(canvas, {{-440, 142}, {-1000, 360}}, 0.2, 150);
    strokeOnce(canvas, {{-240, 66}, {-470, 150}}, 0.62, 106);
    strokeOnce(canvas, {{-414, 210}, {-466, 74}}, 0.5, 5);

    // The ellipse gets its own tilt on top of the hand's transform; restoring `local`, not `base`,
    // keeps the following strokes in hand units.
    canvas.transform.translate(-206, 64);
    canvas.transform.rotate(qRadiansToDegrees(-0.14));
    canvas.fillEllipse(QRectF(-66, -55, 132, 110), 0.78);
    canvas.transform = local;

    strokeTwice(canvas, {{-188, 86}, {-150, 98}, {-136, 113}, {-150, 125}}, 36, 0.6, 28);
    strokeTwice(canvas, {{-182, 60}, {-134, 70}, {-116, 90}, {-132, 106}}, 41, 0.66, 33);
    strokeTwice(canvas, {{-176, 34}, {-120, 42}, {-98, 64}, {-114, 82}}, 44, 0.7, 36);
    // The pointing finger: its round cap ends exactly at the origin.
    strokeTwice(canvas, {{-176, 8}, {-94, 4}, {-17, 0}}, 42, 1.0, 34);
    // These dim arcs lie on the full-bright finger stroke and must follow it to remain visible.
    strokeArc(canvas, {-94, 4}, 10, -1.2, 1.2, 0.16, 2.4);
    strokeArc(canvas, {-46, 2}, 8, -1.1, 1.1, 0.16, 2.4);
    strokeTwice(canvas, {{-250, 74}, {-202, 66}, {-156, 54}, {-128, 52}}, 38, 0.86, 30);

    // Shading: darkens the arm away from the fingertip.
    constexpr GreyCanvas::Stop shade[] = {{0, 1}, {0.28, 0.82}, {0.6, 0.46}, {1, 0.18}};
    // Runs last so that it covers all the strokes above. The rectangle extends 20 units past the
    // origin to take in the fingertip's dark rim, which ends at 4.
    canvas.multiplyShading(QRectF(-1100, -200, 1120, 700), QPointF(0, 0), QPointF(-640, 230), shade);

    canvas.transform = base;
}

HalftoneScene HostArtScene::draw() const {
    if (kind == Kind::popoverStrip) {
        // Captures copies instead of `this`, so the callback may outlive the scene object.
        const HostArtMood m = mood;
        return [m](HalftoneLayers& layers, double time) { HostArtScenes::strip(layers, time, m); };
    }
    const int r = reach;
    const bool c = contact;
    return [r, c](HalftoneLayers& layers, double) { HostArtScenes::rail(layers, r, c); };
}

}  // namespace morlane
