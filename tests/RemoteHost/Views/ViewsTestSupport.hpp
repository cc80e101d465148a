#pragma once

// The kit's unit tests draw off screen: one QApplication on the offscreen platform.

#include <QAbstractAnimation>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

namespace morlane::testing {

QApplication& offscreenApplication();

// The widget drawn at `size` over the popover background, `scale` pixels per point.
QImage renderWidget(QWidget& widget, QSize size, int scale = 1);

// The colour of `top` at `opacity` over an opaque `bottom`, per channel, rounded.
QColor over(const QColor& top, qreal opacity, const QColor& bottom);

// Qt's animation timer on a hand-moved clock, for as long as it lives: animations move only
// when `advance` is called.
class ManualAnimationClock final : public QAnimationDriver {
public:
    ManualAnimationClock();
    ~ManualAnimationClock() override;
    qint64 elapsed() const override { return now_ - startedAt_; }
    // Delivers posted events (animations register through them), moves the clock, then delivers
    // what the step posted, deferred deletes included.
    void advance(int milliseconds);

protected:
    void start() override {
        startedAt_ = now_;
        QAnimationDriver::start();
    }

private:
    using QAnimationDriver::advance;
    qint64 now_ = 0;
    qint64 startedAt_ = 0;
};

}  // namespace morlane::testing
