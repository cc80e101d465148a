#pragma once

// The windows' animations on Qt's animation clock. `HostAnimationRun` plays one
// HostMotionRules::Animation and answers the curve's value; `HostTransitionEffect` draws a widget
// faded, scaled about its centre and moved; `HostFadeOverlay` lays a picture of what a region
// showed before a change over it and fades that picture out, so old and new cross-fade. All run
// on the main thread's animation timer, which a test replaces by a manual QAnimationDriver.

#include <QGraphicsEffect>
#include <QPixmap>
#include <QWidget>

#include <functional>

#include "RemoteHost/Views/Rules/HostMotion.hpp"

class QVariantAnimation;

namespace morlane {

class HostAnimationRun final : public QObject {
    Q_OBJECT
public:
    // `frame` runs on every step of the clock and once at the end.
    HostAnimationRun(QObject* parent, std::function<void()> frame);
    void setFrame(std::function<void()> frame) { frame_ = std::move(frame); }
    // Starts over from 0; an instant animation ends at once (value 1, one frame).
    void start(const HostMotionRules::Animation& animation);
    // Jumps to the end without a frame.
    void finish();
    bool running() const;
    // The curve's value now: 0 → 1 while running, 1 otherwise.
    double value() const;

private:
    HostMotionRules::Animation animation_;
    QVariantAnimation* clock_;
    std::function<void()> frame_;
};

// Draws its widget at an opacity, a scale about the widget's centre and a vertical offset.
class HostTransitionEffect final : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit HostTransitionEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    void setFrame(const HostMotionRules::TransitionFrame& frame);
    const HostMotionRules::TransitionFrame& frame() const { return frame_; }

protected:
    void draw(QPainter* painter) override;

private:
    HostMotionRules::TransitionFrame frame_;
};

// Plays an entering transition on `widget`: `frameAt(p)` for the curve's value p, then removes the
// effect. Instant animations and hidden widgets show the end at once.
void hostPlayEntrance(QWidget* widget, const HostMotionRules::Animation& animation,
                      std::function<HostMotionRules::TransitionFrame(double)> frameAt);

// A still picture of `source` (a child of `host`, or `host` itself) over `background`, faded out
// over `animation` on top of `host`'s children; it deletes itself at the end and takes no input.
// A leaving element can have its own picture that plays its transition backwards above it.
class HostFadeOverlay final : public QWidget {
    Q_OBJECT
public:
    using Transition = std::function<HostMotionRules::TransitionFrame(double)>;

    // Takes the picture now, before the change, leaving out `without` (an element that leaves with
    // its own transition); nothing when `animation` is instant or `host` is hidden (null then).
    static HostFadeOverlay* capture(QWidget* host, QWidget* source, const QColor& background,
                                    const HostMotionRules::Animation& animation, QWidget* without = nullptr);
    // A picture of `element` alone (transparent around it) that leaves by `transition` run from
    // its end back to its start; null as above.
    static HostFadeOverlay* captureLeaving(QWidget* host, QWidget* element, const HostMotionRules::Animation& animation,
                                           Transition transition);
    // Starts the fade; call after the change, the leaving pictures last.
    void play();
    // What the picture shows now: a plain fade, or the leaving element's transition.
    HostMotionRules::TransitionFrame frame() const;
    double opacity() const { return frame().opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HostFadeOverlay(QWidget* host, QPixmap picture, QRect where, const HostMotionRules::Animation& animation,
                    Transition transition);
    // Ends the pictures of earlier changes still on `host`; those not yet playing are this change's.
    static void clearPlayed(QWidget* host);
    QPixmap picture_;
    HostMotionRules::Animation animation_;
    Transition transition_;
    bool playing_ = false;
    HostAnimationRun* run_;
};

}  // namespace morlane
