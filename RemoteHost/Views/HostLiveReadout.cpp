/*
 * Shows a session's meters, input lights and round-trip dots, fed from two sides. Session data
 * passes through L::meters into three meter views, at construction and again on each setSession.
 * The activity feed reports changes to an observer, which hands new round trips to the dots and
 * new pulse serials to the lights. The small widgets keep their own state and paint from it, with
 * animations only asking for repaints. The feed is not owned and has to outlive the readout, whose
 * destructor takes the observer off again.
 */
#include "RemoteHost/Views/HostLiveReadout.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostPopoverParts.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
namespace M = HostMotionRules;
using namespace HostPopoverParts;

namespace {

// A meter without a value shows a dash, so the dash also takes part in a roll when a value appears
// or goes away.
QString meterText(const L::Meter& meter) { return meter.value ? q(*meter.value) : QStringLiteral("—"); }

// One meter: a label above a value with an optional unit. meter_ is what is shown or being rolled
// to, from_ is what the roll started at, and draw looks at from_ only while the roll runs.
class MeterView final : public Painted {
public:
    // `from`: the meter shown before this one; a different value rolls its digits into place.
    MeterView(L::Meter meter, std::optional<L::Meter> from)
        : Painted([this](QPainter& p, QSize s) { draw(p, s); }, [this](int) { return heightFor(); }),
          meter_(std::move(meter)),
          roll_(new HostAnimationRun(this, [this] { update(); })) {
        setObjectName(QStringLiteral("morlane.popover.meter"));
        setRole(this, QAccessible::StaticText);
        setAccessibleName(q(meter_.accessibleLabel()));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Only a different value rolls; a change of label or unit alone is drawn at once.
        if (from && from->value != meter_.value) {
            from_ = *from;
            roll_->start(M::digitRoll());
        } else {
            roll_->finish();
        }
    }
    double rollValue() const { return roll_->value(); }
    // A new reading in place; a changed value rolls its digits while someone can see it.
    void setMeter(const L::Meter& meter) {
        // An equal reading returns here, so repeated session updates do not disturb a roll that is
        // under way.
        if (meter == meter_) return;
        if (isVisible() && meter.value != meter_.value) {
            // Saved before meter_ is overwritten. If a roll is still running, the new one starts
            // from that roll's target and not from the digits half way.
            from_ = meter_;
            meter_ = meter;
            roll_->start(M::digitRoll());
        } else {
            meter_ = meter;
            roll_->finish();
        }
        // Assistive tools get the final reading at once, without waiting for the digits to settle.
        setAccessibleName(q(meter_.accessibleLabel()));
        update();
    }
    QSize sizeHint() const override { return {60, heightFor()}; }
    QSize minimumSizeHint() const override { return {40, heightFor()}; }

private:
    int heightFor() const {
        // Padding, label line, gap, value line and padding, rounded up to a whole pixel. With
        // lines of 12 and 18 that is 8 + 12 + 4 + 18 + 8 = 50. draw uses the same 8 and 4, so the
        // two must change together.
        return static_cast<int>(std::ceil(8 + HostFontMetrics(labelFont_).height() + 4 + HostFontMetrics(valueFont_).height() + 8));
    }
    void draw(QPainter& p, QSize size) const {
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::panel);
        p.drawRoundedRect(QRectF(0, 0, size.width(), size.height()), 10, 10);
        const HostFontMetrics lm(labelFont_);
        p.setPen(Palette::ash);
        labelFont_.draw(p, QRectF(10, 8, size.width() - 20, lm.height()), Qt::AlignLeft | Qt::AlignVCenter, q(meter_.label));
        const HostFontMetrics vm(valueFont_);
        const qreal top = 8 + lm.height() + 4;
        const qreal baseline = top + vm.ascent();
        const QString value = meterText(meter_);
        const QColor colour = meter_.value ? Palette::bone : Palette::ash;
        qreal valueWidth = vm.horizontalAdvance(value);
        if (roll_->running() && from_) {
            // The digits roll column by column from the right, inside the value's line.
            const double r = roll_->value();
            const QString old = meterText(*from_);
            // UTF-32 gives each character one element, so an index into the string is a column
            // even for the dash.
            const std::u32string before = old.toStdU32String(), after = value.toStdU32String();
            // One digit's width serves for every column, which relies on the value font being
            // monospaced.
            const qreal advance = vm.horizontalAdvance(QLatin1Char('0'));
            const QColor oldColour = from_->value ? Palette::bone : Palette::ash;
            p.save();
            // Glyphs move above and below the line while they roll; the clip keeps them off the
            // label and the padding.
            p.setClipRect(QRectF(0, top, size.width(), vm.height()));
            for (const auto& column : M::rollDigits(before, after, r)) {
                for (const auto& glyph : column.glyphs) {
                    const bool leaving = glyph.kind == M::RollingGlyph::Kind::leaving;
                    const bool still = glyph.kind == M::RollingGlyph::Kind::still;
                    // Columns count from the right, slots from the left. Going from "98" to "101",
                    // column 0 is slot 2 - 1 - 0 = 1 before and 3 - 1 - 0 = 2 after.
                    const double slotBefore = static_cast<double>(before.size()) - 1 - column.column;
                    const double slotAfter = static_cast<double>(after.size()) - 1 - column.column;
                    // An unchanged digit glides between its two slots, so at r = 0.5 the column
                    // above sits at 1.5. A leaving glyph keeps the old slot and an arriving one
                    // takes the new slot from the start.
                    const double slot = still ? slotBefore + (slotAfter - slotBefore) * r : (leaving ? slotBefore : slotAfter);
                    QColor c = leaving ? oldColour : colour;
                    // Multiplies into the colour's own alpha, so a fading glyph keeps the shade of
                    // the value it belongs to.
                    c.setAlphaF(static_cast<float>(c.alphaF() * glyph.opacity));
                    p.setPen(c);
                    valueFont_.draw(p, QPointF(10 + slot * advance, baseline + glyph.offset * vm.height()),
                                    QString::fromUcs4(&glyph.character, 1));
                }
            }
            p.restore();
            const qreal oldWidth = vm.horizontalAdvance(old);
            // The unit follows the value's width as it changes: from 20 to 30 at r = 0.5 it is
            // placed after 25, so it does not jump when the roll ends.
            valueWidth = oldWidth + (valueWidth - oldWidth) * r;
        } else {
            p.setPen(colour);
            valueFont_.draw(p, QPointF(10, baseline), value);
        }
        // A dash stands without a unit.
        if (meter_.value && meter_.unit) {
            p.setPen(Palette::ash);
            labelFont_.draw(p, QPointF(10 + valueWidth + 3, baseline), q(*meter_.unit));
        }
    }
    L::Meter meter_;
    std::optional<L::Meter> from_;
    HostAnimationRun* roll_;
    HostFont labelFont_ = HostFonts::caption(9.5);
    HostFont valueFont_ = monospaced(15, QFont::DemiBold);
};

// Three labelled lights whose brightness is glow_, from 1 just after a pulse down to 0. Each light
// has its own animation, so they fade independently, and paintEvent derives size, halo and colour
// from that one number.
class ActivityLights final : public QWidget {
public:
    ActivityLights(bool enabled, bool reduceMotion, QWidget* parent = nullptr)
        : QWidget(parent), enabled_(enabled), reduceMotion_(reduceMotion) {
        setRole(this, QAccessible::Grouping);
        setAccessibleName(q(L::lightsLabel(enabled)));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        for (std::size_t i = 0; i < 3; ++i) {
            auto* a = new QVariantAnimation(this);
            a->setStartValue(1.0);
            a->setEndValue(0.0);
            // Falls quickly at first and then slowly, so the flash is short but its tail stays
            // visible.
            a->setEasingCurve(QEasingCurve::OutCubic);
            connect(a, &QVariantAnimation::valueChanged, this, [this, i](const QVariant& v) {
                glow_[i] = v.toDouble();
                update();
            });
            glowAnimation_[i] = a;
        }
    }
    // A new pulse serial of a kind relights it (an enabled light only).
    void pulse(std::size_t index) {
        if (!enabled_) return;
        auto* a = glowAnimation_[index];
        // start() does nothing on a running animation, so without the stop a pulse during a fade
        // would not begin a new fade from full.
        a->stop();
        // With reduced motion the fade is shorter, and paintEvent keeps the dot at one size.
        a->setDuration(reduceMotion_ ? 150 : 420);
        glow_[index] = 1;
        a->start();
        update();
    }
    double glow(std::size_t index) const { return glow_[index]; }
    QSize sizeHint() const override {
        int w = 0;
        const QFontMetrics m(font_.drawn());  // whole pixels, as the lights were always measured
        // Each light takes a 7 wide dot, a gap of 6 and its name, with 16 between lights. Three
        // names of 30 would give 3 * 43 + 32 = 161. paintEvent steps by the same numbers.
        for (const char* n : names_) w += 7 + 6 + m.horizontalAdvance(QString::fromLatin1(n));
        return {w + 16 * 2, std::max(14, m.height())};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const HostFontMetrics m(font_);
        qreal x = 0;
        const qreal cy = height() / 2.0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double g = glow_[i];
            // At full glow the dot's radius is 3.5 * 1.6 = 5.6 and the halo's 9.6; at rest the dot
            // is 3.5.
            const qreal scale = reduceMotion_ ? 1 : 1 + 0.6 * g;
            // Below this threshold the light counts as out, both for the halo here and for the
            // dot's colour below.
            if (g > 0.02) {
                QColor halo = Palette::ember;
                halo.setAlphaF(static_cast<float>(g * 0.8 * 0.5));
                p.setPen(Qt::NoPen);
                p.setBrush(halo);
                p.drawEllipse(QPointF(x + 3.5, cy), 3.5 * scale + 4, 3.5 * scale + 4);
            }
            p.setPen(Qt::NoPen);
            p.setBrush(g > 0.02 ? Palette::ember : (enabled_ ? Palette::ash : Palette::dim));
            p.drawEllipse(QPointF(x + 3.5, cy), 3.5 * scale, 3.5 * scale);
            x += 7 + 6;
            const QString name = QString::fromLatin1(names_[i]);
            p.setPen(enabled_ ? Palette::ash : Palette::dim);
            font_.draw(p, QRectF(x, 0, m.horizontalAdvance(name) + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, name);
            x += m.horizontalAdvance(name) + 16;
        }
    }

private:
    bool enabled_;
    bool reduceMotion_;
    std::array<double, 3> glow_{0, 0, 0};
    std::array<QVariantAnimation*, 3> glowAnimation_{};
    // The order is tied to kHostActivityKinds: the readout passes an index into that array to
    // pulse, and the same index picks the name here.
    const std::array<const char*, 3> names_{"Taps", "Keys", "Scroll"};
    HostFont font_ = monospaced(11, QFont::Normal);
};

// Draws the round trips as columns of dots. L::sparkColumns decides each column's place and number
// of dots, and painting only stacks them.
class Sparkline final : public QWidget {
public:
    explicit Sparkline(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(96, 14); }
    void setValues(std::vector<std::int64_t> values) {
        if (values == values_) return;
        values_ = std::move(values);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (const auto& c : L::sparkColumns(values_, width())) {
            for (int i = 0; i < c.dots; ++i) {
                const bool top = i == c.dots - 1;
                p.setBrush(c.newest ? Palette::bone : (top ? Palette::ash : Palette::dim));
                // Stacks upwards from the bottom edge. At a height of 14 the centres are at 12.5,
                // 9.1, 5.7 and 2.3, so four dots fit and a fifth would fall outside.
                p.drawEllipse(QPointF(c.x, height() - 1.5 - 3.4 * i), 1.2, 1.2);
            }
        }
    }

private:
    std::vector<std::int64_t> values_;
};

}  // namespace

HostLiveReadout::HostLiveReadout(const std::optional<HostSessionReadout>& session, bool allowControl,
                                 HostActivityFeed* activity, bool reduceMotion,
                                 const std::optional<std::array<L::Meter, 3>>& from, QWidget* parent)
    : QWidget(parent), activity_(activity) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* meterRow = new QHBoxLayout;
    meterRow->setSpacing(8);
    const auto meters = L::meters(session);
    for (std::size_t i = 0; i < meters.size(); ++i) {
        // Without earlier meters each view starts on its value with no roll.
        meters_[i] = new MeterView(meters[i], from ? std::optional<L::Meter>((*from)[i]) : std::nullopt);
        meterRow->addWidget(meters_[i], 1);
    }
    layout->addLayout(meterRow);
    auto* activityRow = new QHBoxLayout;
    activityRow->setSpacing(16);
    auto* lights = new ActivityLights(allowControl, reduceMotion);
    auto* sparkline = new Sparkline;
    activityRow->addWidget(lights);
    activityRow->addStretch();
    activityRow->addWidget(sparkline);
    layout->addLayout(activityRow);
    if (activity_) {
        // Shows what the feed already holds; the observer below only brings later changes.
        sparkline->setValues(activity_->roundTrips());
        // The last serial seen for each kind. It starts at the feed's current serials, so pulses
        // from before this readout existed do not light up. It is shared because the observer, and
        // any copy of it, must update the same array.
        auto serials = std::make_shared<std::array<std::int64_t, 3>>();
        for (std::size_t i = 0; i < 3; ++i) {
            const auto it = activity_->pulses().find(kHostActivityKinds[i]);
            (*serials)[i] = it == activity_->pulses().end() ? 0 : it->second.serial;
        }
        // Holds plain pointers to this readout and its child widgets, so it must be removed before
        // they are destroyed.
        observer_ = activity_->addObserver([this, lights, sparkline, serials](HostActivityFeed::Property property) {
            if (property == HostActivityFeed::Property::roundTrips) sparkline->setValues(activity_->roundTrips());
            if (property != HostActivityFeed::Property::pulses) return;
            for (std::size_t i = 0; i < 3; ++i) {
                const auto it = activity_->pulses().find(kHostActivityKinds[i]);
                const std::int64_t serial = it == activity_->pulses().end() ? 0 : it->second.serial;
                // Compares by difference, so a step from 3 to 4 lights up once. A kind that is
                // missing reads as 0: it lights nothing, but 0 is stored, and the next serial
                // counts as new.
                if (serial != (*serials)[i] && serial != 0) lights->pulse(i);
                (*serials)[i] = serial;
            }
        });
    }
}

void HostLiveReadout::setSession(const std::optional<HostSessionReadout>& session) {
    const auto meters = L::meters(session);
    // The cast holds because the constructor fills all three places with MeterView objects and
    // nothing else writes to them.
    for (std::size_t i = 0; i < meters.size(); ++i) static_cast<MeterView*>(meters_[i])->setMeter(meters[i]);
}

HostLiveReadout::~HostLiveReadout() {
    // An id of 0 means that no observer was registered. This body runs before QWidget deletes the
    // children, so the observer is gone while the lights and dots still exist.
    if (activity_ && observer_) activity_->removeObserver(observer_);
}

}  // namespace morlane
