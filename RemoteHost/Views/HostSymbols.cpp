#include "RemoteHost/Views/HostSymbols.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Foundation/Log.hpp"

namespace morlane::HostSymbols {

namespace {

// A drawing on the unit square: an outline to stroke and a shape to fill (either may be empty).
struct Drawing {
    QPainterPath stroke;
    QPainterPath fill;
};

QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const auto& p : points) {
        if (first) path.moveTo(p);
        else path.lineTo(p);
        first = false;
    }
    return path;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

const std::map<std::string, Drawing, std::less<>>& table() {
    static const auto* symbols = [] {
        auto* t = new std::map<std::string, Drawing, std::less<>>;
        {
            QPainterPath arrow = polyline({{0.12, 0.5}, {0.86, 0.5}});
            arrow.addPath(polyline({{0.56, 0.2}, {0.86, 0.5}, {0.56, 0.8}}));
            (*t)["arrow.right"] = {arrow, {}};
        }
        (*t)["checkmark"] = {polyline({{0.16, 0.54}, {0.4, 0.78}, {0.86, 0.24}}), {}};
        (*t)["xmark"] = {[] {
                             QPainterPath p = polyline({{0.22, 0.22}, {0.78, 0.78}});
                             p.addPath(polyline({{0.78, 0.22}, {0.22, 0.78}}));
                             return p;
                         }(),
                         {}};
        {
            // A phone: a tall rounded body with a short bar near the top.
            QPainterPath body = roundedRect({0.28, 0.06, 0.44, 0.88}, 0.1);
            body.addPath(polyline({{0.44, 0.15}, {0.56, 0.15}}));
            (*t)["iphone.gen3"] = {body, {}};
        }
        {
            // A padlock: a shackle over a filled body.
            QPainterPath shackle;
            shackle.moveTo(0.32, 0.46);
            shackle.lineTo(0.32, 0.3);
            shackle.arcTo(QRectF(0.32, 0.1, 0.36, 0.36), 180, -180);
            shackle.lineTo(0.68, 0.46);
            (*t)["lock.fill"] = {shackle, roundedRect({0.2, 0.44, 0.6, 0.46}, 0.08)};
        }
        {
            // A QR-like square: three finder squares and a few modules.
            QPainterPath outline;
            for (const QPointF corner : {QPointF(0.08, 0.08), QPointF(0.6, 0.08), QPointF(0.08, 0.6)})
                outline.addRect(QRectF(corner, QSizeF(0.32, 0.32)));
            QPainterPath modules;
            for (const QPointF corner : {QPointF(0.18, 0.18), QPointF(0.7, 0.18), QPointF(0.18, 0.7), QPointF(0.62, 0.62),
                                         QPointF(0.78, 0.78), QPointF(0.62, 0.8), QPointF(0.8, 0.6)})
                modules.addRect(QRectF(corner, QSizeF(0.12, 0.12)));
            (*t)["qrcode"] = {outline, modules};
        }
        {
            // A screen on a short stand.
            QPainterPath screen = roundedRect({0.08, 0.16, 0.84, 0.54}, 0.05);
            screen.addPath(polyline({{0.5, 0.7}, {0.5, 0.84}}));
            screen.addPath(polyline({{0.3, 0.86}, {0.7, 0.86}}));
            (*t)["display"] = {screen, {}};
        }
        {
            QPainterPath triangle = polyline({{0.5, 0.1}, {0.92, 0.86}, {0.08, 0.86}, {0.5, 0.1}});
            triangle.addPath(polyline({{0.5, 0.38}, {0.5, 0.6}}));
            triangle.addPath(polyline({{0.5, 0.72}, {0.5, 0.74}}));
            (*t)["exclamationmark.triangle"] = {triangle, {}};
        }
        {
            QPainterPath bars;
            bars.addRect(QRectF(0.24, 0.18, 0.16, 0.64));
            bars.addRect(QRectF(0.6, 0.18, 0.16, 0.64));
            (*t)["pause.fill"] = {{}, bars};
        }
        (*t)["play.fill"] = {{}, polyline({{0.28, 0.16}, {0.82, 0.5}, {0.28, 0.84}, {0.28, 0.16}})};
        {
            // A cog: a ring with eight short teeth.
            QPainterPath cog;
            cog.addEllipse(QPointF(0.5, 0.5), 0.24, 0.24);
            cog.addEllipse(QPointF(0.5, 0.5), 0.09, 0.09);
            for (int i = 0; i < 8; ++i) {
                const qreal a = i * 3.14159265358979 / 4;
                cog.addPath(polyline({{0.5 + 0.26 * std::cos(a), 0.5 + 0.26 * std::sin(a)},
                                      {0.5 + 0.4 * std::cos(a), 0.5 + 0.4 * std::sin(a)}}));
            }
            (*t)["gearshape"] = {cog, {}};
        }
        return t;
    }();
    return *symbols;
}

void reportUnknown(std::string_view name) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    const std::lock_guard lock(mutex);
    if (reported.contains(name)) return;
    reported.emplace(name);
    Log("views").error("no symbol named {}", {pub(std::string(name))});
}

}  // namespace

bool has(std::string_view name) { return table().contains(name); }

bool draw(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color, qreal weight) {
    const auto found = table().find(name);
    if (found == table().end()) {
        reportUnknown(name);
        return false;
    }
    const qreal side = std::min(box.width(), box.height());
    if (side <= 0) return true;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side, side);
    if (!found->second.fill.isEmpty()) painter.fillPath(found->second.fill, color);
    if (!found->second.stroke.isEmpty()) {
        // About 1.4 pt at 14 pt, never thinner than one device pixel's worth.
        QPen pen(color, std::max(0.1, 0.1 * weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.strokePath(found->second.stroke, pen);
    }
    painter.restore();
    return true;
}

}  // namespace morlane::HostSymbols
