#pragma once

#include <QElapsedTimer>
#include <QWidget>

class QScrollArea;

namespace morlane {

class HostPopoverView;

// The frameless tool window that holds the popover: 360 pt wide, as tall as its content up to the
// screen's available height (then the column scrolls). It closes on an outside click (the window
// loses activation) and on Escape, and ignores a toggle that comes right after such a close (the
// tray click that caused it).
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
    // Height to the content, at most the screen's available height.
    void fitToContent();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void markUtility();
    HostPopoverView* view_;
    QScrollArea* scroll_;
    QElapsedTimer closedAt_;
};

}  // namespace morlane
