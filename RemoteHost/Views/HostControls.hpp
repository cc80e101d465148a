#pragma once

// Buttons and switches: five kinds of button on one geometry, the bone pill with a round arrow,
// the application's switch, and the bare switch with a spoken label. Controls are painted
// buttons; hover follows enter and leave, a press animates over 0.14 s on the kit's curve, and
// keyboard focus draws a 1-pt bone ring.

#include <QAbstractButton>
#include <QColor>
#include <functional>

class QVariantAnimation;

namespace morlane {

enum class HostButtonKind { primary, plate, ember, link, inline_ };

// What a kind and a nominal height select.
struct HostButtonMetrics {
    qreal fontSize = 13;
    bool semibold = true;
    qreal horizontalPadding = 0;
    qreal bottomPadding = 0;
    qreal minimumHeight = 0;  // 0: none
    qreal cornerRadius = 0;   // 0: no background
    bool outline = false;
    qreal pressScale = 1;
};
HostButtonMetrics hostButtonMetrics(HostButtonKind kind, qreal height);

// The fill and text colours of a kind in a state (hover only counts while enabled, except for
// the inline underline, which the caller colours with hostInlineUnderline).
QColor hostButtonFill(HostButtonKind kind, bool pressed, bool hovered, bool enabled);
QColor hostButtonForeground(HostButtonKind kind, bool hovered, bool enabled);
QColor hostInlineUnderline(bool hovered);

// Animates a value in [0, 1] towards a target on the kit's curve; jumps while the owner is not
// on screen, so that an off-screen render shows the settled state.
class HostTween {
public:
    HostTween(QWidget* owner, int milliseconds);
    ~HostTween();
    void setTarget(qreal target);
    qreal value() const { return value_; }

private:
    QWidget* owner_;
    QVariantAnimation* animation_;
    qreal value_ = 0;
    qreal target_ = 0;
};

class HostButton final : public QAbstractButton {
    Q_OBJECT
public:
    HostButton(const QString& title, HostButtonKind kind, qreal height = 36, bool fullWidth = false,
               QWidget* parent = nullptr);
    ~HostButton() override;

    HostButtonKind kind() const { return kind_; }
    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    HostButtonKind kind_;
    qreal height_;
    bool hovered_ = false;
    HostTween press_;
};

// The forward action: label and arrow disc on a bone capsule.
class HostArrowButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit HostArrowButton(const QString& title, QWidget* parent = nullptr);
    ~HostArrowButton() override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    HostTween press_;
};

// The 40 × 24-pt switch drawn in `track` (its top-left; the size is fixed) at on-progress `on`
// (0 off, 1 on, between while sliding).
inline constexpr qreal hostSwitchWidth = 40;
inline constexpr qreal hostSwitchHeight = 24;
void paintHostSwitch(QPainter& painter, QPointF topLeft, qreal on, bool enabled);
// The knob's centre along the track: 12 off, 28 on.
qreal hostSwitchKnobCentre(qreal on);

// A screen reader's "toggle" flips a checkable button's state directly, past nextCheckState:
// the flip is taken back and handed to `set` as a click's would be, so the value stays the
// owner's. `applying` is true while the owner's own value is being set (setOn).
void askOwnerOnAccessibleToggle(QAbstractButton& button, const bool& applying, const std::function<void(bool)>& set);

// A bare switch whose value belongs to the caller: a click calls `set` with the new value and
// the drawing follows setOn alone, so a caller that ignores `set` keeps the old position. The
// label is spoken, never drawn.
class HostSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    HostSwitch(const QString& label, bool isOn, std::function<void(bool)> set, QWidget* parent = nullptr);
    ~HostSwitch() override;
    void setOn(bool on);
    bool isOn() const { return isChecked(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;
    bool hitButton(const QPoint& pos) const override;

private:
    std::function<void(bool)> set_;
    bool applying_ = false;  // setOn is changing the checked state
    HostTween on_;
};

}  // namespace morlane
