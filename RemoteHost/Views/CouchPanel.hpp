#pragma once

// The couch panel: while the phone starts steering the desktop without a picture, a small
// floating panel near the top of the main monitor says so for three seconds, with a pulsing live
// dot, and the accessibility system is told the same sentence. It never takes the focus or a
// click, and shows on every workspace, above full-screen windows.

#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostCouchPanel.hpp"

namespace morlane {

namespace CouchPanelText {
inline constexpr const char* title = "Morlane Couch mode";
// The visible line and the announcement (a middle dot between the two halves).
inline constexpr const char* sentence = "iPhone is steering this computer \u00b7 Couch mode, no picture shared";
}  // namespace CouchPanelText

// The panel's top-left corner on an X screen (y down): horizontally centred on the main
// monitor, its top edge 15 % of the monitor's height below the monitor's top. No monitor: (0, 0).
QPoint couchPanelOrigin(const QRect& mainMonitor, const QSize& panel);

// The panel's content: the live dot and the line on a rounded popover background.
class CouchPanelView final : public QWidget {
public:
    explicit CouchPanelView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class CouchPanel final : public HostCouchPanel {
public:
    // `main` runs the automatic hide; `mainMonitor` answers the main monitor's rectangle in
    // screen pixels (none: no monitor).
    CouchPanel(Executor& main, std::function<std::optional<QRect>()> mainMonitor);
    ~CouchPanel() override;
    CouchPanel(const CouchPanel&) = delete;
    CouchPanel& operator=(const CouchPanel&) = delete;

    // Shows the panel now and hides it 3 s later; a repeated call restarts the 3 s.
    void show() override;
    // Hides at once and cancels a pending hide; harmless when nothing shows.
    void hide() override;

    bool visible() const;
    // The window, once the first show made it.
    QWidget* window() const { return window_.get(); }
    static constexpr auto showFor = std::chrono::seconds(3);

private:
    void make();
    void markAllWorkspaces();

    Executor& main_;
    std::function<std::optional<QRect>()> mainMonitor_;
    std::unique_ptr<QWidget> window_;
    TimerHandle hideTask_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace morlane
