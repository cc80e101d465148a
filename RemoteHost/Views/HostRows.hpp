#pragma once

// Rows, lists and small marks: the settings row with a trailing control, the toggle row that is
// itself one switch, the hairline list, the granted badge, the symbol tile and the live dot.
// Outside text (names, status lines) is always shown as plain text.

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "RemoteHost/Views/HostControls.hpp"

class QLabel;
class QVBoxLayout;
class QHBoxLayout;
class QVariantAnimation;

namespace morlane {

// Title (14 pt bone) over an optional subtitle (12 pt ash, wrapping), 2 pt apart.
class HostTitleBlock final : public QWidget {
    Q_OBJECT
public:
    HostTitleBlock(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

private:
    QLabel* title_;
    QLabel* subtitle_ = nullptr;
};

// Icon (optional, 20 pt column), title block, a spacer of at least 12 pt and the accessory;
// 14 pt side and 11 pt top and bottom padding; at least 44 pt high.
class HostSettingsRow final : public QWidget {
    Q_OBJECT
public:
    HostSettingsRow(const QString& title, const QString& subtitle, std::string symbol, QWidget* accessory,
                    QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QHBoxLayout* layout_;
};

// One checkable button: the title block, a spacer of at least 12 pt and the switch, the whole
// row one hit area. Named by its title, described by its subtitle; the value is the caller's
// (a click calls `set`, the drawing follows setOn).
class HostToggleRow final : public QAbstractButton {
    Q_OBJECT
public:
    HostToggleRow(const QString& title, const QString& subtitle, bool isOn, std::function<void(bool)> set,
                  QWidget* parent = nullptr);
    ~HostToggleRow() override;
    void setOn(bool on);
    bool isOn() const { return isChecked(); }
    void setSubtitle(const QString& subtitle);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // Where the parts lie for a row `width` wide (for tests and painting).
    struct Geometry {
        QRectF title;
        QRectF subtitle;  // empty without a subtitle
        QRectF track;
    };
    Geometry geometryFor(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    QString subtitle_;
    std::function<void(bool)> set_;
    bool applying_ = false;  // setOn is changing the checked state
    HostTween on_;
};

// Rows between hairlines: one above every row, one below the last (an empty list draws one);
// 10 pt above and below each row. Hidden rows are left out.
class HostHairlineList final : public QWidget {
    Q_OBJECT
public:
    explicit HostHairlineList(QWidget* parent = nullptr);
    void addRow(QWidget* row);
    // The hairlines' rectangles as laid out now.
    std::vector<QRect> hairlines() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void updateMargins();
    QVBoxLayout* layout_;
    std::vector<QWidget*> rows_;
};

// A bone disc with an ink check, then the text in the caption style; read as its text.
class HostGrantedBadge final : public QWidget {
    Q_OBJECT
public:
    explicit HostGrantedBadge(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// The symbol tile: panel2 rounded square (corners size × 0.3) outlined in line2, the symbol at
// size × 0.4 in bone. Decorative: owners paint it.
void paintHostIconTile(QPainter& painter, const QRectF& square, std::string_view symbol);

// The live dot: an ember disc with an ember glow of radius size × 0.7, at `opacity`.
void paintHostLiveDot(QPainter& painter, QPointF centre, qreal size, qreal opacity);
// The dot's opacity at `phase` of its 2-s pulse (1 → 0.45 → 1, eased in and out each way).
qreal hostLiveDotOpacity(qreal phase);

// The live dot as a widget, pulsing while shown unless motion is reduced.
class HostLiveDot final : public QWidget {
    Q_OBJECT
public:
    HostLiveDot(qreal size, bool reduceMotion, QWidget* parent = nullptr);
    bool pulsing() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    qreal size_;
    bool reduceMotion_;
    QVariantAnimation* pulse_ = nullptr;
};

// Draws a painted part (tile, mark, ...) as a fixed-size widget, for galleries.
class HostPaintedBox final : public QWidget {
public:
    HostPaintedBox(QSize size, std::function<void(QPainter&)> paint, QWidget* parent = nullptr);
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSize size_;
    std::function<void(QPainter&)> paint_;
};

}  // namespace morlane
