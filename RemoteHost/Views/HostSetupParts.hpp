#pragma once

// The small pieces the setup window's pages and sheet are made of: labels in the window's faces,
// the panel plate, fixed-size painted parts, the waiting spinner and headings in this platform's
// words.

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane::HostSetupParts {

using K = HostHeadingPart::Kind;

inline QString q(const std::string& text) { return QString::fromStdString(text); }
// A fixed text of the product, in this platform's words.
inline QString words(const char* text) { return QString::fromStdString(platformText(text)); }

HostLabel* textLabel(const QString& text, qreal size, const QColor& color, QWidget* parent, bool wrap = true,
                  QFont::Weight weight = QFont::Normal);

HostLabel* bodyLabel(const QString& text, QWidget* parent);

HostLabel* captionLabel(const QString& text, qreal size, const QColor& color, QWidget* parent);

inline void space(QVBoxLayout* layout, int points) { layout->addSpacing(points); }

// The panel look of the pages' blocks: a panel-filled rounded rectangle with a line border.
class HostPlate final : public QWidget {
public:
    explicit HostPlate(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Palette::line, 1));
        painter.setBrush(Palette::panel);
        painter.drawRoundedRect(box, 16, 16);
    }
};

// A painted part as a fixed-size widget hidden from assistive readers.
class Painted final : public QWidget {
public:
    Painted(QSize size, std::function<void(QPainter&, QRectF)> paint, QWidget* parent)
        : QWidget(parent), paint_(std::move(paint)) {
        setFixedSize(size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paint_(painter, QRectF(rect()));
    }

private:
    std::function<void(QPainter&, QRectF)> paint_;
};

// An indeterminate spinner: a short arc over a faint track that turns about once a second while
// it is on screen; it stands still under Reduce Motion, followed live.
class HostSpinner final : public QWidget {
    Q_OBJECT
public:
    HostSpinner(qreal side, const QColor& ink, const QColor& track, qreal lineWidth, QWidget* parent = nullptr);
    ~HostSpinner() override;
    bool spinning() const { return timer_.isActive(); }
    // Where the arc starts, in degrees.
    int angle() const { return angle_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void follow();

    QColor ink_;
    QColor track_;
    qreal lineWidth_;
    QTimer timer_;
    int angle_ = 90;
    QMetaObject::Connection motion_;
};

// The setup window's waiting spinner, `size` points square.
QWidget* spinner(QWidget* parent, qreal size);

HostHeading* heading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent);

}  // namespace morlane::HostSetupParts
