#pragma once

// The kit's small line icons, drawn by name ("lock.fill", "qrcode", "arrow.right", ...). Each is
// our own simple drawing on a unit square; an unknown name draws nothing and is logged once.

#include <QColor>
#include <QRectF>
#include <string_view>

class QPainter;

namespace morlane::HostSymbols {

// Whether the table has a drawing for `name`.
bool has(std::string_view name);

// Draws `name` centred in `box` (the drawing fills a square of the box's smaller side) in
// `color`; `weight` scales the stroke (1 regular, about 1.6 bold). Returns false, drawing
// nothing, for an unknown name.
bool draw(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color, qreal weight = 1.0);

}  // namespace morlane::HostSymbols
