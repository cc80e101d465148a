#pragma once

#include <QElapsedTimer>
#include <QWidget>

class QScrollArea;

namespace morlane {

class HostPopoverView;

// The frameless tool window that holds the popover: 360 pt wide, as tall as its content up to the
// screen's available height (then the column scrolls). While open it follows its content: each
// new layout of the view (a snapshot with other rows, a row that grows later on its own) fits the
// window again at the place it opened, its edge at the tray icon kept. It closes on an outside
// click (the window loses activation) and on Escape, and ignores a toggle that comes right after
// such a close (the tray click that caused it).
class HostPopoverWindow final : public QWidget {
    Q_OBJECT
public:
    explicit HostPopoverWindow(HostPopoverView* view);
    HostPopoverView* view() const { return view_; }

    // Shows the window under (or above) the tray icon's geometry, or at the cursor when empty.
    void showAt(const QRect& icon);
    // A tray click: closes an open window, opens a closed one unless it just closed.
    void toggleAt(const QRect& icon);
    static constexpr int reopenGuardMs = 300;
    // Height to the content, at most the screen's available height; an open window also keeps
    // its place at the icon it opened from.
    void fitToContent();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The window's place for `size` at the icon (or cursor) it was last shown from.
    QRect placement(QSize size) const;
    void markUtility();
    HostPopoverView* view_;
    QScrollArea* scroll_;
    QElapsedTimer closedAt_;
    // Where the open window was shown from: the icon's geometry and the cursor at that moment.
    QRect icon_;
    QPoint cursor_;
};

}  // namespace morlane
