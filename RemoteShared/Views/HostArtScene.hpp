#pragma once

// The pictures the halftone renderer turns into dots: the popover strip (a line with one swing
// and a corner glow, in the look of the popover's mood) and the setup rail (a hand reaching for a
// pointer step by step). Brightness goes into the bone layer, heat into the ember layer; soft
// glows are dithered into sparse single dots rather than a grey wash.

#include <QPointF>
#include <array>
#include <vector>

#include "RemoteShared/Views/Halftone.hpp"

namespace morlane {

// The popover's mood, as the strip shows it.
enum class HostArtMood { live, calm, paused, attention };

struct HostArtScene {
    enum class Kind { popoverStrip, setupRail };
    Kind kind = Kind::popoverStrip;
    HostArtMood mood = HostArtMood::calm;  // popoverStrip
    int reach = 0;                         // setupRail: steps travelled, 0…3 (clamped)
    bool contact = false;                  // setupRail: the fingertip touches the pointer

    static HostArtScene popoverStrip(HostArtMood mood) { return {Kind::popoverStrip, mood, 0, false}; }
    static HostArtScene setupRail(int reach, bool contact) { return {Kind::setupRail, HostArtMood::calm, reach, contact}; }

    // The scene callback for the renderer; the rail ignores the time.
    HalftoneScene draw() const;

    bool operator==(const HostArtScene& other) const {
        if (kind != other.kind) return false;
        return kind == Kind::popoverStrip ? mood == other.mood : reach == other.reach && contact == other.contact;
    }
};

namespace HostArtScenes {

// The 64 dither thresholds (M[k] + 0.5) / 64 of the 8 × 8 ordered-dither matrix, row by row.
const std::array<double, 64>& bayer();

void strip(HalftoneLayers& layers, double time, HostArtMood mood);
void rail(HalftoneLayers& layers, int reach, bool contact);

// A dithered glow written straight into the bone layer: centre and radius in points, intensity
// 0…1. A lit pixel takes the larger of its value and the grey of a 0.85-point dot.
void glow(HalftoneLayers& layers, QPointF centre, double radius, double intensity);

// The parts of the scenes that tools and tests look at.
std::vector<QPointF> wavePoints(double width, double height, double time, HostArtMood mood);
// The same into `out`, which keeps its memory from frame to frame.
void wavePoints(double width, double height, double time, HostArtMood mood, std::vector<QPointF>& out);
double pulseAlpha(double time);
QPointF pulseCentre(double width, double height);
QPointF railFingertip(double width, double height, int reach, bool contact);

}  // namespace HostArtScenes

namespace MorlaneArt {

// The reaching hand, its index fingertip at `tip`, the arm towards negative x before the
// rotation. Leaves the canvas's transform as it found it.
void hand(GreyCanvas& canvas, QPointF tip, double scale, double angle);

}  // namespace MorlaneArt

}  // namespace morlane
