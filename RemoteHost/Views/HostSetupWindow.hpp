#pragma once

// The first-run setup window ("Set Up Morlane", 800 × 520): the rail with its four steps over the
// halftone art, the dot progress, the page (hello, permissions, pair, ready) and the footer; and
// the background-choices consent sheet. The widgets draw what the view-model in
// Rules/HostSetupViewModel.hpp says and forward presses to it or to the host actions. A new
// snapshot rebuilds only what changed: the page view when the page changes, a page's content
// when what it shows changes.

#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostConsentDialog.hpp"
#include "RemoteHost/Views/Rules/HostSetupViewModel.hpp"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace morlane {

class HostButton;
class HostSwitch;
class HostArtView;
class HostDotProgressView;
class HostRailStepView;

// A page of the window: it takes every later snapshot and may name its Return button.
class HostSetupPageView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void apply(const HostViewState& state) = 0;
    // The page's own default button while it has one (Return presses it before the footer's).
    virtual QAbstractButton* defaultButton() const { return nullptr; }
};

class HostSetupWindow final : public QWidget {
    Q_OBJECT
public:
    // `actions` as the container binds them (finishSetup closes this window, cancelPairing
    // clears the request and closes it). `executor` runs the window's timers.
    // `reduceMotion`: a fixed setting (tests); none follows the desktop's through HostMotionPreferences.
    HostSetupWindow(HostViewState state, HostActions actions, Executor& executor,
                    std::optional<bool> reduceMotion = std::nullopt, QWidget* parent = nullptr);
    HostSetupWindow(HostViewState state, HostSetupPage page, HostActions actions, Executor& executor,
                    std::optional<bool> reduceMotion = std::nullopt, QWidget* parent = nullptr);
    ~HostSetupWindow() override;

    void apply(HostViewState state);
    // The desktop's Reduce Motion; the window follows HostMotionPreferences from its creation on.
    void setReduceMotion(bool reduceMotion);
    bool reduceMotion() const { return reduceMotion_; }
    // Whether the dot progress's breathing runs now.
    bool breathing() const;
    const HostSetupShell& shell() const { return shell_; }
    HostSetupPageView* pageView() const { return page_; }
    // How many page views this window has made (for the benchmark and tests).
    int pageViewsMade() const { return pagesMade_; }

    // Return: the page's own default button, else Continue while enabled, else Done.
    void pressDefault();

    // Drops the page view (nothing of it runs, asks or ticks while the window is closed); the
    // next showing starts again from the initial page for the snapshot of that moment. Closing
    // or hiding the window does this by itself.
    void discardPage();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showPage();
    // `pageChanged`: the page was just replaced in front of someone (the rail restyles with it).
    void refreshChrome(bool pageChanged = false);

    HostSetupShell shell_;
    HostActions actions_;
    Executor& executor_;
    bool reduceMotion_;
    int pagesMade_ = 0;
    std::optional<HostSetupPage> shownPage_;

    QWidget* rail_ = nullptr;
    QWidget* column_ = nullptr;
    HostArtView* art_ = nullptr;
    int shownReach_ = -1;
    bool shownContact_ = false;
    std::vector<HostRailStepView*> steps_;
    HostDotProgressView* dots_ = nullptr;
    QVBoxLayout* pageSlot_ = nullptr;
    HostSetupPageView* page_ = nullptr;
    QLabel* footerText_ = nullptr;
    HostButton* back_ = nullptr;
    HostButton* continue_ = nullptr;
    HostButton* continuePlate_ = nullptr;
    HostButton* done_ = nullptr;
};


}  // namespace morlane
