#include "ViewsTestSupport.hpp"

#include <QCoreApplication>
#include <QLayout>
#include <cmath>

#include "RemoteHost/Views/HostTheme.hpp"

namespace morlane::testing {

QApplication& offscreenApplication() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "views";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

QImage renderWidget(QWidget& widget, QSize size, int scale) {
    widget.resize(size);
    if (widget.layout()) widget.layout()->activate();
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(HostTheme::popoverBackground);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QColor over(const QColor& top, qreal opacity, const QColor& bottom) {
    const qreal a = top.alphaF() * opacity;
    auto channel = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1 - a))); };
    return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()), channel(top.blue(), bottom.blue()));
}

ManualAnimationClock::ManualAnimationClock() { install(); }

ManualAnimationClock::~ManualAnimationClock() { uninstall(); }

void ManualAnimationClock::advance(int milliseconds) {
    // Animations started since the last step register through queued calls that can queue further
    // ones (the timer stopping, then starting again): deliver until the queue is quiet, so they
    // register at the present time, before it moves.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    QAnimationDriver::advance();
    now_ += milliseconds;
    QAnimationDriver::advance();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace morlane::testing
