#pragma once

// The small pieces every part of the menu-bar popover draws with: plain-text labels, the monospaced
// face, painted widgets with a height for their width, rounded panels and the popover's buttons.

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"
#include "RemoteHost/Views/HostTheme.hpp"

namespace morlane::HostPopoverParts {

// Painted parts of the popover are single accessible elements with the role they carry.
void setRole(QWidget* widget, QAccessible::Role role);

QString q(const std::string& text);

HostFont monospaced(qreal size, QFont::Weight weight);

// Plain-text label in `font` and `color`, wrapping when asked.
HostLabel* label(const QString& text, const HostFont& font, const QColor& color, bool wrap = true, QWidget* parent = nullptr);

// `from` blended toward `to` by `amount` (0 → from, 1 → to).
QColor mix(const QColor& from, const QColor& to, double amount);

void paintRoundedPanel(QWidget* widget, qreal radius);

// A widget drawn by a callback, with a fixed height for its width.
class Painted : public QWidget {
public:
    using Paint = std::function<void(QPainter&, QSize)>;
    using Height = std::function<int(int)>;
    Painted(Paint paint, Height height, QWidget* parent = nullptr)
        : QWidget(parent), paint_(std::move(paint)), height_(std::move(height)) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return height_(width); }
    QSize sizeHint() const override { return {HostPopoverLayout::innerWidth, height_(HostPopoverLayout::innerWidth)}; }
    QSize minimumSizeHint() const override { return {1, height_(std::max(1, width()))}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        paint_(p, size());
    }

private:
    Paint paint_;
    Height height_;
};

// Text wrapped into at most `maxLines` lines of `width`; the height it takes.
int wrappedHeight(const HostFont& font, const QString& text, qreal width, int maxLines);

HostButton* makeButton(const QString& title, HostButtonKind kind, qreal height, bool fullWidth, const char* identifier,
                       std::function<void()> action);

// A row of not-full-width buttons, left-aligned, `spacing` apart.
QWidget* buttonRow(const std::vector<QWidget*>& buttons, int spacing);

}  // namespace morlane::HostPopoverParts
