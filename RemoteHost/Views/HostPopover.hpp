#pragma once

// The menu-bar popover: a dark column 360 pt wide that shows one snapshot of the host (the live
// strip, the header, the live readout or the pairing code, the message, the lock warning, away
// mode, the session switches), the actions the state allows and a fixed footer. It acts on the
// host only through HostActions. HostPopoverWindow puts it in a frameless tool window beside the
// tray icon. Every outside text (phone names, status lines) is shown as plain text.

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteHost/Views/HostLiveReadout.hpp"
#include "RemoteHost/Views/HostLockWarningBlock.hpp"
#include "RemoteHost/Views/HostPopoverPairingCode.hpp"
#include "RemoteHost/Views/HostPopoverStrip.hpp"
#include "RemoteHost/Views/HostStopConfirm.hpp"

class QVBoxLayout;
class QLabel;

namespace morlane {

class HostButton;
class HostFadeOverlay;

class HostPopoverView final : public QWidget {
    Q_OBJECT
public:
    // `now`: a fixed wall time for the rules and the away lines; none for the clock.
    HostPopoverView(HostViewState state, HostActions actions, std::optional<double> now = std::nullopt,
                    HostActivityFeed* activity = nullptr, QWidget* parent = nullptr);
    ~HostPopoverView() override;

    // Shows a new snapshot; an equal one changes nothing (no rebuild, no repaint).
    void setState(const HostViewState& state);
    void setNow(std::optional<double> now);
    // Closes the popover (the window sets it); the view calls it before opening other windows.
    void setDismiss(std::function<void()> dismiss) { dismiss_ = std::move(dismiss); }
    // Fits the holding window to a content whose height changed (the window sets it).
    void setRefit(std::function<void()> refit) { refit_ = std::move(refit); }
    void setReduceMotion(bool reduceMotion);

    const HostViewState& state() const { return state_; }
    const HostPopoverPresentation& presentation() const { return presentation_; }
    bool confirmingStop() const { return confirmingStop_; }
    int rebuilds() const { return rebuilds_; }
    // The button Return presses now, or none.
    QAbstractButton* defaultButton() const;
    // The rows shown now with their top paddings.
    const std::vector<HostPopoverLayout::PlacedRow>& placedRows() const { return rows_; }
    HostPopoverStrip* strip() const { return strip_; }
    HostPopoverPairingCode* pairingCode() const { return pairing_; }
    // Whether the one-second clock (elapsed time, pairing countdown, away lines) runs.
    bool ticking() const { return ticker_.isActive(); }
    // Return (the default button) and, while the stop card shows, Escape; true when taken.
    bool handleKey(QKeyEvent* event);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double now() const;
    void rebuild();
    void tick();
    void scheduleTick();
    bool needsTicks() const;
    void setConfirmingStop(bool confirming);
    // One row of the column as built: its widget, what decides its controls (its shape), how it
    // takes a new snapshot in place, and its Return button.
    struct Section {
        QPointer<QWidget> widget;
        std::string shape;
        std::function<void()> update;
        QPointer<QAbstractButton> defaultButton;
    };
    std::string shapeOf(HostPopoverLayout::Row row) const;
    Section makeSection(HostPopoverLayout::Row row, QWidget*& entering);
    void dropSections();
    QWidget* header();
    Section actionRow();
    QWidget* footer();
    QWidget* awayStatus();
    Section sessionToggles();
    Section bigTextRow(const std::string& status);
    void dismissThen(const std::function<void()>& action);
    // Pictures of what the column shows before a status or confirmation change, to fade out once
    // the change is built; `leaving` (the pairing panel or the stop card) gets its own.
    std::vector<HostFadeOverlay*> beginChange(QWidget* leaving);

    HostViewState state_;
    HostActions actions_;
    std::optional<double> fixedNow_;
    HostActivityFeed* activity_;
    bool reduceMotion_ = false;
    std::function<void()> dismiss_;
    std::function<void()> refit_;
    HostPopoverPresentation presentation_;
    bool confirmingStop_ = false;
    int rebuilds_ = 0;
    std::vector<HostPopoverLayout::PlacedRow> rows_;
    bool animatingChange_ = false;
    std::optional<std::array<HostPopoverLayout::Meter, 3>> shownMeters_;

    HostPopoverStrip* strip_ = nullptr;
    QWidget* column_ = nullptr;
    QVBoxLayout* columnLayout_ = nullptr;
    QPointer<HostPopoverPairingCode> pairing_;
    QPointer<QWidget> headerWidget_;
    QPointer<QLabel> awayLine_;
    QPointer<QLabel> awayWarning_;
    QPointer<QAbstractButton> default_;
    QTimer ticker_;
    std::map<HostPopoverLayout::Row, Section> sections_;
};

}  // namespace morlane
