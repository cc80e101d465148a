/*
 * Draws and sizes the buttons and the switch by hand, from small functions that turn a kind and a
 * state into metrics and colours. A control's paintEvent() passes its pressed or checked state to
 * a HostTween as the target and draws with the value read back; while the value moves, the tween
 * asks for further repaints, which closes the loop. sizeHint() and paintEvent() use the same
 * numbers and fonts, so they have to change together. The switch does not flip itself on a click:
 * it hands the wanted value to its `set` callback and waits for setOn().
 */
#include "RemoteHost/Views/HostControls.hpp"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QVariantAnimation>
#include <cmath>

#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

const QColor clear(0, 0, 0, 0);

// Blends two colours for a progress `t`; values at or beyond the ends return the exact end colour.
QColor mix(const QColor& from, const QColor& to, qreal t) {
    if (t <= 0) return from;
    if (t >= 1) return to;
    auto lerp = [t](float a, float b) { return a + (b - a) * static_cast<float>(t); };
    // Interpolate premultiplied, so that a fade from clear keeps its hue.
    const float fa = from.alphaF(), ta = to.alphaF();
    // A zero alpha means nothing is visible and would make the divisions below divide by zero.
    const float a = lerp(fa, ta);
    if (a <= 0) return clear;
    QColor out;
    // Dividing by the blended alpha undoes the premultiplication. From clear to an opaque colour
    // with red 0.8 at t = 0.5, the alpha is 0.5 and red is 0.4 / 0.5 = 0.8, so only the opacity
    // fades.
    out.setRgbF(lerp(from.redF() * fa, to.redF() * ta) / a, lerp(from.greenF() * fa, to.greenF() * ta) / a,
                lerp(from.blueF() * fa, to.blueF() * ta) / a, a);
    return out;
}

// Scales the alpha the colour already has instead of replacing it: 0.5 at opacity 0.85 gives
// 0.425.
QColor withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

// The opacity is reset so that a pressed or disabled control does not dim its ring, but the
// caller's transform stays, so the ring shrinks with a pressed button. The half-point inset keeps
// the 1-wide stroke inside `frame`, where the widget's edge would otherwise clip it.
void paintFocusRing(QPainter& painter, const QRectF& frame, qreal radius) {
    painter.save();
    painter.setOpacity(1);
    painter.setPen(QPen(Palette::bone, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.restore();
}

bool isText(HostButtonKind kind) { return kind == HostButtonKind::link || kind == HostButtonKind::inline_; }

}  // namespace

// Text kinds ignore `height` and return early with no padding at the sides, no background and no
// press scaling. For the others, 30 gives font 13 and padding 12, 34 gives 14 and 16 with radius
// 10, and 40 keeps 14 and 16 but takes radius 12.
HostButtonMetrics hostButtonMetrics(HostButtonKind kind, qreal height) {
    HostButtonMetrics m;
    if (isText(kind)) {
        m.fontSize = 13;
        m.semibold = false;
        // Room below the label for the inline underline, which paintEvent() draws in the last row.
        m.bottomPadding = kind == HostButtonKind::inline_ ? 2 : 0;
        return m;
    }
    const bool small = height <= 30;
    m.fontSize = small ? 13 : 14;
    m.horizontalPadding = small ? 12 : 16;
    m.minimumHeight = height;
    m.cornerRadius = height > 36 ? 12 : 10;
    m.outline = kind == HostButtonKind::plate;
    m.pressScale = 0.98;
    return m;
}

// HostButton asks for both the pressed and the unpressed fill and blends them by press progress,
// so each result must be a settled colour. A hovered plate fades from its panel to clear as it is
// pressed.
QColor hostButtonFill(HostButtonKind kind, bool pressed, bool hovered, bool enabled) {
    switch (kind) {
    case HostButtonKind::primary: return pressed ? withOpacity(Palette::bone, 0.85) : Palette::bone;
    case HostButtonKind::plate: return !pressed && hovered && enabled ? Palette::panel2 : clear;
    case HostButtonKind::ember: return pressed ? Palette::emberDeep : Palette::ember;
    case HostButtonKind::link:
    case HostButtonKind::inline_: return clear;
    }
    return clear;
}

QColor hostButtonForeground(HostButtonKind kind, bool hovered, bool enabled) {
    switch (kind) {
    case HostButtonKind::primary:
    case HostButtonKind::ember: return HostTheme::ink;
    case HostButtonKind::plate:
    case HostButtonKind::inline_: return Palette::bone;
    case HostButtonKind::link: return hovered && enabled ? Palette::bone : Palette::ash;
    }
    return Palette::bone;
}

QColor hostInlineUnderline(bool hovered) { return hovered ? Palette::bone : Palette::line2; }

// The animation is a child of the owner, but its slot writes through `this`. The tween must
// therefore stay at one address and live as long as the owner, as a member of the owner does.
HostTween::HostTween(QWidget* owner, int milliseconds) : owner_(owner), animation_(new QVariantAnimation(owner)) {
    animation_->setDuration(milliseconds);
    animation_->setEasingCurve(HostMotion::curve());
    QObject::connect(animation_, &QVariantAnimation::valueChanged, owner, [this](const QVariant& value) {
        value_ = value.toReal();
        owner_->update();
    });
}

HostTween::~HostTween() = default;  // the animation is the owner's child

// Cheap to call from every paint: an unchanged target returns at once and does not restart the
// run.
void HostTween::setTarget(qreal target) {
    if (target == target_) return;
    target_ = target;
    animation_->stop();
    // No repaint is requested for a jump; the next paint reads the settled value.
    if (!owner_->isVisible()) {
        value_ = target;
        return;
    }
    // Starting from the present value avoids a leap when the direction turns midway: a press
    // released at 0.6 runs from 0.6 to 0, still over the full duration.
    animation_->setStartValue(value_);
    animation_->setEndValue(target);
    animation_->start();
}

HostButton::HostButton(const QString& title, HostButtonKind kind, qreal height, bool fullWidth, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), height_(height), press_(this, HostMotion::pressMilliseconds) {
    setText(title);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

HostButton::~HostButton() = default;

// Returns early when nothing changes, which saves a repaint.
void HostButton::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    update();
}

void HostButton::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void HostButton::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

// Widths are rounded up so that the label fits without being elided. The font must be chosen as in
// paintEvent(). The height is the larger of the nominal height and the text with its bottom
// padding, so a large font can grow the button.
QSize HostButton::sizeHint() const {
    const auto m = hostButtonMetrics(kind_, height_);
    const HostFontMetrics metrics(HostFonts::system(m.fontSize, m.semibold ? QFont::DemiBold : QFont::Normal));
    const qreal width = std::ceil(metrics.horizontalAdvance(text())) + 2 * m.horizontalPadding;
    const qreal height = std::max(m.minimumHeight, std::ceil(metrics.height()) + m.bottomPadding);
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void HostButton::paintEvent(QPaintEvent*) {
    // Pressing is followed here, not in mouse handlers, so a press by keyboard or by code animates
    // as well.
    press_.setTarget(isDown() ? 1 : 0);
    const qreal press = isEnabled() ? press_.value() : 0;
    const bool enabled = isEnabled();
    const auto m = hostButtonMetrics(kind_, height_);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A full press leaves 0.8 opacity. A disabled button is at 0.4 and ignores the press value,
    // even if the tween is still running.
    painter.setOpacity(enabled ? 1 - 0.2 * press : 0.4);
    const QRectF frame(rect());
    const qreal scale = 1 + (m.pressScale - 1) * press;
    // Moving the centre to the origin and back makes the button shrink about its middle; scaling
    // alone would pull it towards the top left.
    painter.translate(frame.center());
    painter.scale(scale, scale);
    painter.translate(-frame.center());

    // Text kinds have radius 0 and skip both fill and outline.
    if (m.cornerRadius > 0) {
        const QColor fill = mix(hostButtonFill(kind_, false, hovered_, enabled), hostButtonFill(kind_, true, hovered_, enabled), press);
        QPainterPath shape;
        shape.addRoundedRect(frame, m.cornerRadius, m.cornerRadius);
        painter.fillPath(shape, fill);
        if (m.outline) {
            painter.setPen(QPen(Palette::line2, 1));
            // The radius drops by the same half point as the inset, which keeps the outline
            // parallel to the filled edge.
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), m.cornerRadius - 0.5, m.cornerRadius - 0.5);
        }
    }

    const HostFont font = HostFonts::system(m.fontSize, m.semibold ? QFont::DemiBold : QFont::Normal);
    const HostFontMetrics metrics(font);
    const QRectF labelArea = frame.adjusted(m.horizontalPadding, 0, -m.horizontalPadding, -m.bottomPadding);
    const QString label = metrics.elidedText(text(), Qt::ElideRight, labelArea.width());
    painter.setPen(hostButtonForeground(kind_, hovered_, enabled));
    font.draw(painter, labelArea, Qt::AlignCenter | Qt::TextSingleLine, label);

    if (kind_ == HostButtonKind::inline_) {
        // Measured on the elided label, so the line is never wider than the text above it.
        const qreal width = std::min(labelArea.width(), metrics.horizontalAdvance(label));
        const QRectF underline(frame.center().x() - width / 2, frame.bottom() - 1, width, 1);
        painter.fillRect(underline, hostInlineUnderline(hovered_));
    }
    if (hasFocus()) paintFocusRing(painter, frame, m.cornerRadius > 0 ? m.cornerRadius : 2);
}

HostArrowButton::HostArrowButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent), press_(this, HostMotion::pressMilliseconds) {
    setText(title);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

HostArrowButton::~HostArrowButton() = default;

// From left to right: inset 14, label, gap 10, disc 26, inset 4. A label 80 wide gives 134, and in
// paintEvent() the disc then starts at 104 and the label area runs from 14 to 94, again 80.
QSize HostArrowButton::sizeHint() const {
    const HostFontMetrics metrics(HostFonts::system(13, QFont::DemiBold));
    const qreal width = 14 + std::ceil(metrics.horizontalAdvance(text())) + 10 + 26 + 4;
    const qreal height = 4 + std::max<qreal>(26, std::ceil(metrics.height())) + 4;
    return {static_cast<int>(width), static_cast<int>(height)};
}

// Clicks in the corners outside the round ends do not count. Adding half a point tests the middle
// of the pixel, not its top-left corner.
bool HostArrowButton::hitButton(const QPoint& pos) const {
    QPainterPath capsule;
    const qreal r = height() / 2.0;
    capsule.addRoundedRect(QRectF(rect()), r, r);
    return capsule.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void HostArrowButton::paintEvent(QPaintEvent*) {
    press_.setTarget(isDown() ? 1 : 0);
    const qreal press = press_.value();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(rect());
    const qreal scale = 1 - 0.03 * press;
    painter.translate(frame.center());
    painter.scale(scale, scale);
    painter.translate(-frame.center());

    const qreal r = frame.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(frame, r, r);
    // A full press leaves the capsule at 0.85 opacity and, with the scale above, 0.97 of its size.
    // Label and disc keep their opacity.
    painter.fillPath(capsule, withOpacity(Palette::bone, 1 - 0.15 * press));

    const QRectF disc(frame.right() - 4 - 26, frame.center().y() - 13, 26, 26);
    const QRectF label(frame.left() + 14, frame.top() + 4, disc.left() - 10 - (frame.left() + 14), frame.height() - 8);
    const HostFont font = HostFonts::system(13, QFont::DemiBold);
    painter.setPen(HostTheme::ink);
    font.draw(painter, label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
              HostFontMetrics(font).elidedText(text(), Qt::ElideRight, label.width()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(HostTheme::ink);
    painter.drawEllipse(disc);
    HostSymbols::draw(painter, "arrow.right", QRectF(disc.center() - QPointF(5.5, 5.5), QSizeF(11, 11)), Palette::bone, 1.6);
    if (hasFocus()) paintFocusRing(painter, frame, r);
}

// With the knob's radius of 9 this leaves 3 at either end: off spans 3 to 21, on spans 19 to 37 of
// the 40-wide track.
qreal hostSwitchKnobCentre(qreal on) { return 12 + 16 * on; }

void paintHostSwitch(QPainter& painter, QPointF topLeft, qreal on, bool enabled) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Multiplies the painter's opacity, so a switch drawn inside an already faded picture fades
    // with it.
    painter.setOpacity(painter.opacity() * (enabled ? 1 : 0.4));
    const QRectF track(topLeft, QSizeF(hostSwitchWidth, hostSwitchHeight));
    QPainterPath capsule;
    capsule.addRoundedRect(track, hostSwitchHeight / 2, hostSwitchHeight / 2);
    painter.fillPath(capsule, mix(Palette::panel2, Palette::bone, on));
    // The outline fades out as the track fills; fully on it is clear and the stroke is skipped.
    const QColor outline = mix(Palette::line2, clear, on);
    if (outline.alpha() > 0) {
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::NoBrush);
        const qreal r = hostSwitchHeight / 2 - 0.5;
        painter.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(mix(Palette::ash, HostTheme::ink, on));
    painter.drawEllipse(QPointF(topLeft.x() + hostSwitchKnobCentre(on), topLeft.y() + hostSwitchHeight / 2), 9, 9);
    painter.restore();
}

// The handler keeps references to `applying` and `set`, so both must live as long as the button;
// HostSwitch passes its own members. For a switch that is off, a toggle arrives as true, the state
// goes back to false, and set(true) lets the owner decide.
void askOwnerOnAccessibleToggle(QAbstractButton& button, const bool& applying, const std::function<void(bool)>& set) {
    QObject::connect(&button, &QAbstractButton::toggled, &button, [&button, &applying, &set](bool on) {
        if (applying) return;
        // Without the blocker, taking the flip back would raise toggled again and re-enter this
        // handler. It also holds during `set`, so a setOn() made from there changes the state
        // without raising toggled.
        const QSignalBlocker quiet(&button);
        button.setChecked(!on);
        if (set) set(on);
    });
}

HostSwitch::HostSwitch(const QString& label, bool isOn, std::function<void(bool)> set, QWidget* parent)
    : QAbstractButton(parent), set_(std::move(set)), on_(this, HostMotion::pressMilliseconds) {
    setText(label);
    setCheckable(true);
    setChecked(isOn);
    on_.setTarget(isOn ? 1 : 0);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Connected after the first setChecked(); with the handler already in place, a switch that
    // starts on would be turned back off. The tween target set above jumps, since the widget is
    // not visible yet, so the first paint shows no slide.
    askOwnerOnAccessibleToggle(*this, applying_, set_);
}

HostSwitch::~HostSwitch() = default;

// setChecked() raises toggled before it returns, and the flag tells the handler that this change
// is the owner's and must stand. The repaint then starts the slide.
void HostSwitch::setOn(bool on) {
    applying_ = true;
    setChecked(on);
    applying_ = false;
    update();
}

void HostSwitch::nextCheckState() {
    // The value is the caller's: ask for the change and draw whatever it sets.
    if (set_) set_(!isChecked());
}

QSize HostSwitch::sizeHint() const { return {static_cast<int>(hostSwitchWidth), static_cast<int>(hostSwitchHeight)}; }

// Only the capsule takes clicks: the pixel at (0, 0) has its middle about 16.3 from the end's
// centre at (12, 12), beyond the radius of 12, and misses.
bool HostSwitch::hitButton(const QPoint& pos) const {
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(0, 0, hostSwitchWidth, hostSwitchHeight), hostSwitchHeight / 2, hostSwitchHeight / 2);
    return capsule.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void HostSwitch::paintEvent(QPaintEvent*) {
    // The slide starts here from the checked state, so a `set` that changes nothing leaves the
    // knob where it was.
    on_.setTarget(isChecked() ? 1 : 0);
    QPainter painter(this);
    paintHostSwitch(painter, QPointF(0, (height() - hostSwitchHeight) / 2), on_.value(), isEnabled());
    if (hasFocus()) paintFocusRing(painter, QRectF(0, 0, hostSwitchWidth, hostSwitchHeight), hostSwitchHeight / 2);
}

}  // namespace morlane
