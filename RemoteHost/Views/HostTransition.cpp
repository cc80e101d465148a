/*
 * Plays widget transitions, either live through a graphics effect or as a still picture laid over
 * the host. A run keeps linear time on a Qt clock and applies the curve when asked for its value;
 * its callback repaints on each step and cleans up once the run has stopped. For a cross-fade the
 * caller captures first, makes its change, then calls play().
 */
#include "RemoteHost/Views/HostTransition.hpp"

#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

namespace morlane {

namespace M = HostMotionRules;

HostAnimationRun::HostAnimationRun(QObject* parent, std::function<void()> frame)
    : QObject(parent), clock_(new QVariantAnimation(this)), frame_(std::move(frame)) {
    clock_->setStartValue(0.0);
    clock_->setEndValue(1.0);
    connect(clock_, &QVariantAnimation::valueChanged, this, [this] {
        if (frame_) frame_();
    });
    // Qt has already left the Running state when finished arrives, so this frame sees running()
    // false and value() 1. The callbacks below tell the end from a step by that.
    connect(clock_, &QVariantAnimation::finished, this, [this] {
        if (frame_) frame_();
    });
}

void HostAnimationRun::start(const M::Animation& animation) {
    // Qt ignores start() on a running animation, so an unfinished run must be stopped for time to
    // go back to 0.
    clock_->stop();
    animation_ = animation;
    if (animation.instant()) {
        if (frame_) frame_();
        return;
    }
    clock_->setDuration(animation.milliseconds());
    clock_->start();
}

void HostAnimationRun::finish() { clock_->stop(); }

bool HostAnimationRun::running() const { return clock_->state() == QAbstractAnimation::Running; }

// Reads the clock's time, not its 0 to 1 value: at 160 ms of a 0.32 s animation this is the curve
// at 0.5.
double HostAnimationRun::value() const {
    if (!running()) return 1;
    return animation_.progress(clock_->currentTime() / 1000.0);
}

void HostTransitionEffect::setFrame(const M::TransitionFrame& frame) {
    if (frame == frame_) return;
    frame_ = frame;
    update();
}

void HostTransitionEffect::draw(QPainter* painter) {
    if (frame_ == M::TransitionFrame{}) return drawSource(painter);
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (pixmap.isNull() || frame_.opacity <= 0) return;
    const QRectF bounds = boundingRect();
    painter->save();
    painter->setOpacity(painter->opacity() * frame_.opacity);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, frame_.scale != 1);
    // These calls apply to a point from the last up: the centre goes to the origin, is scaled
    // there, then moves back with the offset added. At scale 0.5 a point 40 right of the centre
    // lands 20 right.
    painter->translate(bounds.center() + QPointF(0, frame_.offsetY));
    painter->scale(frame_.scale, frame_.scale);
    painter->translate(-bounds.center());
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

void hostPlayEntrance(QWidget* widget, const M::Animation& animation, std::function<M::TransitionFrame(double)> frameAt) {
    if (!widget || animation.instant() || !widget->window()->isVisible()) return;
    auto* effect = new HostTransitionEffect;
    // Set before the effect is attached, so the first paint shows the start of the transition and
    // not the finished widget.
    effect->setFrame(frameAt(0));
    widget->setGraphicsEffect(effect);  // the widget owns it
    QPointer<QWidget> guard(widget);
    // Setting another effect on the widget deletes this one, so after a later entrance the older
    // run finds null here and leaves the new effect alone.
    QPointer<HostTransitionEffect> effectGuard(effect);
    auto* run = new HostAnimationRun(widget, nullptr);
    run->setFrame([guard, effectGuard, run, frameAt = std::move(frameAt)] {
        if (!guard || !effectGuard) return;
        if (!run->running()) {
            guard->setGraphicsEffect(nullptr);  // deletes the effect; plain drawing from here on
            // The run is still inside its own signal here, so it can't be deleted directly.
            run->deleteLater();
            return;
        }
        effectGuard->setFrame(frameAt(run->value()));
    });
    run->start(animation);
}

void HostFadeOverlay::clearPlayed(QWidget* host) {
    // A newer change replaces a fade still running: its picture would show a state now gone.
    for (auto* old : host->findChildren<HostFadeOverlay*>(Qt::FindDirectChildrenOnly)) {
        if (!old->playing_) continue;
        // Deletion waits for the event loop; hiding at once keeps the old picture out of the one
        // capture() renders next.
        old->hide();
        old->deleteLater();
    }
}

HostFadeOverlay* HostFadeOverlay::capture(QWidget* host, QWidget* source, const QColor& background, const M::Animation& animation,
                                          QWidget* without) {
    clearPlayed(host);
    if (animation.instant() || !host->isVisible() || !source->isVisible() || source->size().isEmpty()) return nullptr;
    const qreal dpr = host->devicePixelRatioF();
    QPixmap picture(source->size() * dpr);
    picture.setDevicePixelRatio(dpr);
    picture.fill(background);
    const bool hide = without && without->isVisible();
    if (hide) without->setVisible(false);
    // DrawChildren alone leaves out the source's own window background, so the fill above takes
    // its place.
    source->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    if (hide) without->setVisible(true);
    const QRect where(source == host ? QPoint() : source->mapTo(host, QPoint()), source->size());
    return new HostFadeOverlay(host, std::move(picture), where, animation, nullptr);
}

HostFadeOverlay* HostFadeOverlay::captureLeaving(QWidget* host, QWidget* element, const M::Animation& animation,
                                                 Transition transition) {
    clearPlayed(host);
    if (animation.instant() || !host->isVisible() || !element->isVisible() || element->size().isEmpty()) return nullptr;
    const qreal dpr = host->devicePixelRatioF();
    QPixmap picture(element->size() * dpr);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    element->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    const QRect where(element->mapTo(host, QPoint()), element->size());
    return new HostFadeOverlay(host, std::move(picture), where, animation, std::move(transition));
}

HostFadeOverlay::HostFadeOverlay(QWidget* host, QPixmap picture, QRect where, const M::Animation& animation,
                                 Transition transition)
    : QWidget(host), picture_(std::move(picture)), animation_(animation), transition_(std::move(transition)),
      run_(new HostAnimationRun(this, [this] {
          if (!run_->running()) {
              hide();
              deleteLater();
              return;
          }
          update();
      })) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // A scaled or moved picture may reach past the element's own place.
    setGeometry(transition_ ? where.adjusted(0, 0, 0, 8) : where);
    // An explicit hide also keeps Qt from showing the overlay along with its host before play().
    hide();
}

void HostFadeOverlay::play() {
    playing_ = true;
    show();
    raise();
    run_->start(animation_);
}

M::TransitionFrame HostFadeOverlay::frame() const {
    // Before play() the run would answer 1, which means fully faded, so progress is held at 0.
    const double p = playing_ ? run_->value() : 0;
    if (transition_) return transition_(1 - p);
    return {1 - p, 1, 0};
}

void HostFadeOverlay::paintEvent(QPaintEvent*) {
    const auto f = frame();
    QPainter p(this);
    p.setOpacity(f.opacity);
    if (f.scale != 1 || f.offsetY != 0) {
        // Taken from the picture in logical units (400 pixels at ratio 2 give 100), because the
        // widget may be 8 taller and its centre lower.
        const QPointF centre(picture_.width() / picture_.devicePixelRatio() / 2.0,
                             picture_.height() / picture_.devicePixelRatio() / 2.0);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.translate(centre + QPointF(0, f.offsetY));
        p.scale(f.scale, f.scale);
        p.translate(-centre);
    }
    p.drawPixmap(0, 0, picture_);
}

}  // namespace morlane
