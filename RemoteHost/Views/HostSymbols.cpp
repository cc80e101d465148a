#include "RemoteHost/Views/HostSymbols.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>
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

QPainterPath dot(QPointF centre, qreal radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

// The point at `degrees` (counter-clockwise from three o'clock, as on a clock face seen on
// screen) on a circle.
QPointF onCircle(QPointF centre, qreal radius, qreal degrees) {
    const qreal a = degrees * 3.14159265358979 / 180;
    return {centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a)};
}

// An arc of a circle from `from` degrees through `sweep` degrees (positive counter-clockwise).
QPainterPath arc(QPointF centre, qreal radius, qreal from, qreal sweep) {
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    QPainterPath path;
    path.arcMoveTo(box, from);
    path.arcTo(box, from, sweep);
    return path;
}

// A small filled arrowhead at the end of an arc, pointing the way the arc runs.
QPainterPath arcHead(QPointF centre, qreal radius, qreal at, bool counterClockwise) {
    const qreal a = at * 3.14159265358979 / 180;
    const QPointF end = onCircle(centre, radius, at);
    // The direction of travel on screen, and the outward normal.
    QPointF along(-std::sin(a), -std::cos(a));
    if (!counterClockwise) along = -along;
    const QPointF out(std::cos(a), -std::sin(a));
    QPainterPath head;
    head.moveTo(end + along * 0.12);
    head.lineTo(end - along * 0.02 + out * 0.1);
    head.lineTo(end - along * 0.02 - out * 0.1);
    head.closeSubpath();
    return head;
}

// A dashed straight line: dashes of `dash` with gaps of `gap`, starting with a dash.
QPainterPath dashed(QPointF from, QPointF to, qreal dash, qreal gap) {
    QPainterPath path;
    const QPointF d = to - from;
    const qreal length = std::hypot(d.x(), d.y());
    if (length <= 0) return path;
    const QPointF unit = d / length;
    for (qreal at = 0; at < length; at += dash + gap) {
        path.moveTo(from + unit * at);
        path.lineTo(from + unit * std::min(at + dash, length));
    }
    return path;
}

// The symbols the popover and the setup window name for the host's states. Each is a plain
// drawing of its idea in the kit's own line style.
void addStatusSymbols(std::map<std::string, Drawing, std::less<>>& t) {
    {
        // A screen outline in dashes with a filled recording dot over its lower-right corner.
        QPainterPath outline = dashed({0.06, 0.16}, {0.82, 0.16}, 0.04, 0.15);
        outline.addPath(dashed({0.06, 0.16}, {0.06, 0.72}, 0.04, 0.15));
        outline.addPath(dashed({0.06, 0.72}, {0.56, 0.72}, 0.04, 0.15));
        outline.addPath(dashed({0.82, 0.16}, {0.82, 0.46}, 0.04, 0.15));
        t["rectangle.dashed.badge.record"] = {outline, dot({0.78, 0.72}, 0.15)};
    }
    {
        QPainterPath hook;
        hook.moveTo(onCircle({0.5, 0.32}, 0.19, 180));
        hook.arcTo(QRectF(0.31, 0.13, 0.38, 0.38), 180, -225);
        hook.lineTo(0.5, 0.56);
        hook.lineTo(0.5, 0.64);
        t["questionmark"] = {hook, dot({0.5, 0.84}, 0.065)};
    }
    t["exclamationmark"] = {polyline({{0.5, 0.14}, {0.5, 0.62}}), dot({0.5, 0.84}, 0.065)};
    {
        // A mast with a beacon, and two waves on each side of it.
        const QPointF beacon(0.5, 0.36);
        QPainterPath mast = polyline({{0.5, 0.44}, {0.5, 0.9}});
        for (qreal r : {0.18, 0.32}) {
            mast.addPath(arc(beacon, r, 140, 80));
            mast.addPath(arc(beacon, r, -40, 80));
        }
        t["antenna.radiowaves.left.and.right"] = {mast, dot(beacon, 0.07)};
    }
    {
        // Two arcs chasing each other round a circle.
        const QPointF c(0.5, 0.5);
        QPainterPath arcs = arc(c, 0.32, 15, 140);
        arcs.addPath(arc(c, 0.32, 195, 140));
        QPainterPath heads = arcHead(c, 0.32, 155, true);
        heads.addPath(arcHead(c, 0.32, 335, true));
        t["arrow.triangle.2.circlepath"] = {arcs, heads};
    }
    {
        // A nearly closed circling arrow round an exclamation mark.
        const QPointF c(0.5, 0.5);
        QPainterPath ring = arc(c, 0.36, 80, 300);
        ring.addPath(polyline({{0.5, 0.34}, {0.5, 0.54}}));
        QPainterPath fill = arcHead(c, 0.36, 20, true);
        fill.addPath(dot({0.5, 0.66}, 0.05));
        t["exclamationmark.arrow.circlepath"] = {ring, fill};
    }
    {
        // A crescent with two small z's rising beside it.
        // Cut out at a hundred times the size: the path's boolean operations flatten curves to
        // a tolerance of their own coordinates, which would leave a unit-square moon angular.
        QPainterPath moon;
        moon.addEllipse(QPointF(42, 58), 30, 30);
        QPainterPath bite;
        bite.addEllipse(QPointF(60, 44), 24, 24);
        QPainterPath drawing = QTransform::fromScale(0.01, 0.01).map(moon.subtracted(bite));
        drawing.addPath(polyline({{0.66, 0.1}, {0.84, 0.1}, {0.66, 0.28}, {0.84, 0.28}}));
        drawing.addPath(polyline({{0.82, 0.38}, {0.92, 0.38}, {0.82, 0.48}, {0.92, 0.48}}));
        t["moon.zzz"] = {drawing, {}};
    }
    {
        // A padlock in outline with a keyhole.
        QPainterPath lock;
        lock.moveTo(0.32, 0.46);
        lock.lineTo(0.32, 0.3);
        lock.arcTo(QRectF(0.32, 0.1, 0.36, 0.36), 180, -180);
        lock.lineTo(0.68, 0.46);
        lock.addPath(roundedRect({0.2, 0.46, 0.6, 0.44}, 0.08));
        lock.addPath(polyline({{0.5, 0.64}, {0.5, 0.74}}));
        t["lock"] = {lock, {}};
    }
    {
        // Two people, one a step behind the other.
        QPainterPath people;
        people.addEllipse(QPointF(0.38, 0.38), 0.13, 0.13);
        people.moveTo(0.12, 0.88);
        people.arcTo(QRectF(0.12, 0.58, 0.52, 0.6), 180, -180);
        people.addEllipse(QPointF(0.68, 0.3), 0.11, 0.11);
        const QRectF back(0.48, 0.5, 0.44, 0.52);
        people.arcMoveTo(back, 110);
        people.arcTo(back, 110, -110);
        people.lineTo(0.92, 0.8);
        t["person.2"] = {people, {}};
    }
    {
        // Two outlined bars.
        QPainterPath bars = roundedRect({0.26, 0.18, 0.16, 0.64}, 0.04);
        bars.addPath(roundedRect({0.58, 0.18, 0.16, 0.64}, 0.04));
        t["pause"] = {bars, {}};
    }
    {
        // A ring open at the top with a bar through the gap.
        QPainterPath power = arc({0.5, 0.54}, 0.32, 60, 300);
        power.addPath(polyline({{0.5, 0.12}, {0.5, 0.5}}));
        t["power"] = {power, {}};
    }
    {
        // A hand pointing up and to the left: a raised index finger over a rounded fist.
        QPainterPath hand;
        hand.moveTo(0.3, 0.56);
        hand.lineTo(0.3, 0.2);
        hand.arcTo(QRectF(0.3, 0.1, 0.14, 0.14), 180, -180);
        hand.lineTo(0.44, 0.46);
        hand.addPath(roundedRect({0.22, 0.44, 0.52, 0.44}, 0.14));
        hand.addPath(polyline({{0.52, 0.46}, {0.52, 0.58}}));
        hand.addPath(polyline({{0.62, 0.46}, {0.62, 0.58}}));
        t["hand.point.up.left"] = {hand, {}};
    }
    {
        // A circling arrow round the hands of a clock.
        const QPointF c(0.5, 0.5);
        QPainterPath ring = arc(c, 0.36, 110, 300);
        ring.addPath(polyline({{0.5, 0.3}, {0.5, 0.5}, {0.64, 0.6}}));
        t["clock.arrow.circlepath"] = {ring, arcHead(c, 0.36, 50, true)};
    }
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
        addStatusSymbols(*t);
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
