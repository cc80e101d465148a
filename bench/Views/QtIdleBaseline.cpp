// The baseline of the setup window's idle measurement (setup-idle.sh): an empty 800 × 520 Qt
// window whose one child slides back and forth for ever under one QPropertyAnimation of 1.2 s.

#include <QApplication>
#include <QPropertyAnimation>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Idle baseline"));
    window.setFixedSize(800, 520);
    QWidget dot(&window);
    dot.setGeometry(100, 100, 6, 6);
    dot.setAutoFillBackground(true);
    QPropertyAnimation slide(&dot, "pos");
    slide.setDuration(1200);
    slide.setStartValue(QPoint(100, 100));
    slide.setEndValue(QPoint(106, 100));
    slide.setLoopCount(-1);
    slide.setEasingCurve(QEasingCurve::InOutQuad);
    window.show();
    slide.start();
    return QApplication::exec();
}
