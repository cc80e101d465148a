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
    connect(clock_, &QVariantAnimation::finished, this, [this] {
        if (frame_) frame_();
    });
}

void HostAnimationRun::start(const M::Animation& animation) {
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
    painter->translate(bounds.center() + QPointF(0, frame_.offsetY));
    painter->scale(frame_.scale, frame_.scale);
    painter->translate(-bounds.center());
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

void hostPlayEntrance(QWidget* widget, const M::Animation& animation, std::function<M::TransitionFrame(double)> frameAt) {
    if (!widget || animation.instant() || !widget->window()->isVisible()) return;
    auto* effect = new HostTransitionEffect;
    effect->setFrame(frameAt(0));
    widget->setGraphicsEffect(effect);  // the widget owns it
    QPointer<QWidget> guard(widget);
    QPointer<HostTransitionEffect> effectGuard(effect);
    auto* run = new HostAnimationRun(widget, nullptr);
    run->setFrame([guard, effectGuard, run, frameAt = std::move(frameAt)] {
        if (!guard || !effectGuard) return;
        if (!run->running()) {
            guard->setGraphicsEffect(nullptr);  // deletes the effect; plain drawing from here on
            run->deleteLater();
            return;
        }
        effectGuard->setFrame(frameAt(run->value()));
    });
    run->start(animation);
}

HostFadeOverlay* HostFadeOverlay::capture(QWidget* host, QWidget* source, const QColor& background, const M::Animation& animation) {
    // A newer change replaces a fade still running: its picture would show a state now gone.
    for (auto* old : host->findChildren<HostFadeOverlay*>(Qt::FindDirectChildrenOnly)) {
        old->hide();
        old->deleteLater();
    }
    if (animation.instant() || !host->isVisible() || !source->isVisible() || source->size().isEmpty()) return nullptr;
    const qreal dpr = host->devicePixelRatioF();
    QPixmap picture(source->size() * dpr);
    picture.setDevicePixelRatio(dpr);
    picture.fill(background);
    source->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    const QRect where(source == host ? QPoint() : source->mapTo(host, QPoint()), source->size());
    return new HostFadeOverlay(host, std::move(picture), where, animation);
}

HostFadeOverlay::HostFadeOverlay(QWidget* host, QPixmap picture, QRect where, const M::Animation& animation)
    : QWidget(host), picture_(std::move(picture)), animation_(animation), run_(new HostAnimationRun(this, [this] {
          if (!run_->running()) {
              hide();
              deleteLater();
              return;
          }
          update();
      })) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(where);
}

void HostFadeOverlay::play() {
    show();
    raise();
    run_->start(animation_);
}

void HostFadeOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(opacity());
    p.drawPixmap(0, 0, picture_);
}

}  // namespace morlane
