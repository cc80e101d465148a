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
#include <vector>

#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"

class QVBoxLayout;
class QLabel;
class QScrollArea;
class QVariantAnimation;

namespace morlane {

class HostAnimationRun;
class HostArtBackdrop;
class HostButton;
class HostFadeOverlay;

// Wall seconds now (since 2001), the popover's clock unless a fixed time is given.
double hostPopoverWallNow();
// The time of day of a wall date in the locale's short form.
HostPopoverPresentation::TimeText hostPopoverTimeText();

// The 96-pt band at the top: the halftone picture of the mood with the headline badge, tap rings
// while live, and the power-down when a live session ends.
class HostPopoverStrip final : public QWidget {
    Q_OBJECT
public:
    HostPopoverStrip(const HostPopoverPresentation& presentation, HostActivityFeed* activity, bool reduceMotion,
                     QWidget* parent = nullptr);
    ~HostPopoverStrip() override;
    void setPresentation(const HostPopoverPresentation& presentation);
    int powerDowns() const { return powerDowns_; }
    bool lingerLive() const { return lingerLive_; }
    // The current power-down frame (at rest when none plays).
    HostPopoverLayout::PowerDownFrame frame() const;
    // The headline cross-fade's curve value (1 when none runs) and the headline it leaves.
    double headlineProgress() const;
    const std::string& previousHeadline() const { return previousHeadline_; }
    QSize sizeHint() const override { return {HostPopoverLayout::width, HostPopoverLayout::stripHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateScene();
    bool showsLive() const;

    HostPopoverPresentation presentation_;
    HostActivityFeed* activity_;
    std::uint64_t observer_ = 0;
    bool reduceMotion_;
    HostArtBackdrop* backdrop_;
    int powerDowns_ = 0;
    bool lingerLive_ = false;
    QElapsedTimer powerDownClock_;
    std::string previousHeadline_;
    bool previousLive_ = false;
    HostAnimationRun* headlineRun_;
    QTimer powerDownTimer_;
};

// The live readout: route, latency and frame-rate meters, the activity lights and round-trip dots.
class HostLiveReadout final : public QWidget {
    Q_OBJECT
public:
    // `from`: the meters shown just before, whose changed values roll into the new ones.
    HostLiveReadout(const std::optional<HostSessionReadout>& session, bool allowControl, HostActivityFeed* activity,
                    bool reduceMotion, const std::optional<std::array<HostPopoverLayout::Meter, 3>>& from = std::nullopt,
                    QWidget* parent = nullptr);
    ~HostLiveReadout() override;

private:
    HostActivityFeed* activity_;
    std::uint64_t observer_ = 0;
};

// The pairing code panel: the bone square with the QR symbol (revealed through an ordered dither
// when it first comes on screen), the countdown with its twelve dots, and the copy or new-code
// button. Modules are whole device pixels, at least two, so that a camera (or zbarimg) reads them.
class HostPopoverPairingCode final : public QWidget {
    Q_OBJECT
public:
    HostPopoverPairingCode(const HostPairingState& pairing, std::function<void()> copy, std::function<void()> newCode,
                           bool reduceMotion, QWidget* parent = nullptr);
    void setPairing(const HostPairingState& pairing);
    void setNow(double wallNow);
    // The button Return presses (New Code while expired), or none.
    HostButton* defaultButton() const { return newCode_; }
    double reveal() const;

private:
    void rebuild();

    HostPairingState pairing_;
    std::function<void()> copy_;
    std::function<void()> newCode_fn_;
    bool reduceMotion_;
    double now_ = 0;
    QVBoxLayout* layout_;
    QWidget* square_ = nullptr;
    QWidget* countdown_ = nullptr;
    HostButton* newCode_ = nullptr;
    QWidget* copyButton_ = nullptr;
};

// The card that replaces the action buttons while stopping a live session waits for a yes.
class HostStopConfirm final : public QWidget {
    Q_OBJECT
public:
    HostStopConfirm(const std::string& phoneName, std::function<void()> keep, std::function<void()> stop,
                    QWidget* parent = nullptr);
    HostButton* keepButton() const { return keep_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HostButton* keep_;
};

// The warning that the computer locked while sharing, with Dismiss (and, for a screen-saver
// lock, the lock-screen settings). Identifiers start with `identifierPrefix`.
class HostLockWarningBlock final : public QWidget {
    Q_OBJECT
public:
    HostLockWarningBlock(const HostLockWarning& warning, bool awayAvailable, const QString& identifierPrefix,
                         std::function<void()> openLockScreenSettings, std::function<void()> dismiss,
                         QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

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
    QWidget* header();
    QWidget* actionRow();
    QWidget* footer();
    QWidget* awayStatus();
    QWidget* sessionToggles();
    QWidget* bigTextRow(const std::string& status);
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
};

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
