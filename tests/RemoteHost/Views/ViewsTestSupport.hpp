#pragma once

// The kit's unit tests draw off screen: one QApplication on the offscreen platform.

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

}  // namespace morlane::testing
