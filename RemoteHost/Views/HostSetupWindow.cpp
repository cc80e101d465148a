/*
 * Lays out the setup window once and afterwards only swaps the page view and refreshes the rail,
 * dots and footer around it. The shell decides which page is current and what the chrome says;
 * button presses and snapshots go to it first, and its answer tells whether the page moved. A move
 * leads to showPage, which replaces the view and then refreshes the chrome, while other snapshots
 * go to the existing page. A null page_ marks the window as closed: snapshots are then just
 * stored, and the next show event builds a fresh shell and page.
 */
#include "RemoteHost/Views/HostSetupWindow.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QHideEvent>
#include <QPaintEvent>
#include <QShowEvent>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "RemoteHost/Views/HostSetupPages.hpp"
#include "RemoteHost/Views/HostSetupParts.hpp"
#include "RemoteHost/Views/HostSetupProgress.hpp"

namespace morlane {

using namespace HostSetupParts;

namespace {

// Qt asks this factory with class names of the object that needs an interface. The two painted
// views are reported as static text; null leaves anything else to other factories. The names must
// match the qualified class names in Qt's meta-objects, so renaming a class means changing its
// string here.
QAccessibleInterface* setupAccessibleFactory(const QString& className, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    if (className == QLatin1String("morlane::HostDotProgressView") ||
        className == QLatin1String("morlane::HostRailStepView")) {
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    }
    return nullptr;
}

void installSetupAccessibility() {
    // The static initialiser runs once per process, so opening several windows does not install
    // the factory repeatedly.
    static const bool installed = [] {
        QAccessible::installFactory(setupAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

// The state is passed on as a copy, not moved, because initialPage reads it in the same argument
// list and the order of evaluation is not fixed.
HostSetupWindow::HostSetupWindow(HostViewState state, HostActions actions, Executor& executor,
                                 std::optional<bool> reduceMotion, QWidget* parent)
    : HostSetupWindow(state, HostSetupFlow::initialPage(state), std::move(actions), executor, reduceMotion, parent) {}

HostSetupWindow::HostSetupWindow(HostViewState state, HostSetupPage page, HostActions actions, Executor& executor,
                                 std::optional<bool> reduceMotion, QWidget* parent)
    : QWidget(parent), shell_(std::move(state), page), actions_(std::move(actions)), executor_(executor),
      reduceMotion_(reduceMotion ? *reduceMotion : HostMotionPreferences::shared().reduceMotion()) {
    // Tests the optional parameter, not its value: passing false is still a fixed setting, and
    // such a window does not follow later preference changes.
    if (!reduceMotion) {
        connect(&HostMotionPreferences::shared(), &HostMotionPreferences::changed, this,
                [this] { setReduceMotion(HostMotionPreferences::shared().reduceMotion()); });
    }
    installHostAccessibility();
    installSetupAccessibility();
    setObjectName(QStringLiteral("setup"));
    setWindowTitle(QStringLiteral("Set Up Morlane"));
    setFixedSize(800, 520);
    setAutoFillBackground(false);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* rail = new QWidget(this);
    rail_ = rail;
    rail->setObjectName(QStringLiteral("morlane.setup.rail"));
    rail->setFixedWidth(280);
    HalftoneStyle style{2, 1.1, 0, Palette::bone, Palette::ember, QColor::fromRgbF(0.97f, 0.65f, 0.5f, 1.0f)};
    art_ = new HostArtView(style, false, HostArtScene::setupRail(shell_.railReach(), shell_.railContact()).draw(), rail);
    // The art fills the rail (left of its 1-pt border); the steps sit over it at the bottom.
    auto* railGrid = new QGridLayout(rail);
    // The right margin leaves 279 of the 280 points to the art, and paintEvent draws the border in
    // the last one.
    railGrid->setContentsMargins(0, 0, 1, 0);
    railGrid->addWidget(art_, 0, 0);
    auto* stepsBox = new QWidget(rail);
    auto* railLayout = new QVBoxLayout(stepsBox);
    railLayout->setContentsMargins(18, 18, 18, 18);
    railLayout->setSpacing(6);
    railLayout->addStretch(1);
    // refreshChrome indexes the shell's rail by these steps, so the rail must supply at least as
    // many entries as are made here.
    for (int i = 0; i < 4; ++i) {
        auto* step = new HostRailStepView(stepsBox);
        steps_.push_back(step);
        railLayout->addWidget(step);
    }
    // Shares cell (0, 0) with the art and is created after it, so it stacks on top.
    railGrid->addWidget(stepsBox, 0, 0);
    row->addWidget(rail);

    auto* column = new QWidget(this);
    column_ = column;
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(30, 28, 30, 22);
    columnLayout->setSpacing(0);
    dots_ = new HostDotProgressView(reduceMotion_, column);
    columnLayout->addWidget(dots_);
    columnLayout->addSpacing(22);
    // Holds the single current page. Its stretch of 1 gives it the spare height and keeps the
    // footer at the bottom.
    pageSlot_ = new QVBoxLayout;
    pageSlot_->setContentsMargins(0, 0, 0, 0);
    columnLayout->addLayout(pageSlot_, 1);
    columnLayout->addSpacing(12);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footerText_ = textLabel(QString(), 12.5, Palette::ash, column);
    footer->addWidget(footerText_, 1);
    footer->addSpacing(12);
    back_ = new HostButton(QStringLiteral("Back"), HostButtonKind::plate, 34, false, column);
    back_->setObjectName(QStringLiteral("morlane.setup.back"));
    continue_ = new HostButton(QStringLiteral("Continue"), HostButtonKind::primary, 34, false, column);
    continue_->setObjectName(QStringLiteral("morlane.setup.continue"));
    // A Continue that cannot be used is drawn as a plate (and refuses clicks).
    continuePlate_ = new HostButton(QStringLiteral("Continue"), HostButtonKind::plate, 34, false, column);
    continuePlate_->setObjectName(QStringLiteral("morlane.setup.continue"));
    continuePlate_->setEnabled(false);
    done_ = new HostButton(QStringLiteral("Done"), HostButtonKind::primary, 34, false, column);
    done_->setObjectName(QStringLiteral("morlane.setup.done"));
    footer->addWidget(back_);
    footer->addWidget(continue_);
    footer->addWidget(continuePlate_);
    footer->addWidget(done_);
    columnLayout->addLayout(footer);
    row->addWidget(column, 1);

    // The shell reports whether the press changed anything; if not, the page and chrome are left
    // alone.
    connect(back_, &QAbstractButton::clicked, this, [this] {
        if (shell_.pressBack()) showPage();
    });
    connect(continue_, &QAbstractButton::clicked, this, [this] {
        if (shell_.pressContinue()) showPage();
    });
    connect(done_, &QAbstractButton::clicked, this, [this] { HostActions::call(actions_.finishSetup); });
    // Must come last, because it fills the slot and refreshes the art, steps, dots and footer made
    // above.
    showPage();
}

HostSetupWindow::~HostSetupWindow() = default;

// Fades read the new value when they are next captured; the dots are told at once because their
// animation may be running.
void HostSetupWindow::setReduceMotion(bool reduceMotion) {
    if (reduceMotion == reduceMotion_) return;
    reduceMotion_ = reduceMotion;
    dots_->setReduceMotion(reduceMotion);
}

bool HostSetupWindow::breathing() const { return dots_->breathing(); }

void HostSetupWindow::apply(HostViewState state) {
    if (page_ == nullptr) {
        // Closed: only the snapshot is kept, for the next opening.
        shell_ = HostSetupShell(std::move(state), shell_.page());
        return;
    }
    // When the snapshot moves the page, showPage builds the new view from it, so the outgoing view
    // is not updated first.
    const bool moved = shell_.apply(std::move(state));
    if (moved) {
        showPage();
        return;
    }
    // Reads the snapshot back from the shell, since the parameter has been moved from.
    page_->apply(shell_.state());
    refreshChrome();
}

// Order matters: capture the column as it looks now, swap the page, refresh the chrome, then play
// the fade. Capturing later would record the new page as the old one. If the shell's page is the
// one already shown, only the chrome is refreshed.
void HostSetupWindow::showPage() {
    // A new page cross-fades with the old one, and so does everything around it in the column.
    const bool pageChanges = shownPage_ != shell_.page();
    HostFadeOverlay* fade = nullptr;
    // With no page shown before, at construction or after discardPage, there is nothing to fade
    // from.
    if (pageChanges && shownPage_)
        fade = HostFadeOverlay::capture(this, column_, HostTheme::windowBackground, HostMotionRules::setupPage(reduceMotion_));
    if (pageChanges) {
        shownPage_ = shell_.page();
        if (page_ != nullptr) {
            pageSlot_->removeWidget(page_);
            page_->hide();
            // Deferred, so that a swap started by one of the old page's own handlers does not
            // destroy it in mid-call.
            page_->deleteLater();
        }
        const HostViewState& s = shell_.state();
        switch (shell_.page()) {
            case HostSetupPage::hello: page_ = makeHostSetupHelloPage(this); break;
            case HostSetupPage::permissions: page_ = makeHostSetupPermissionsPage(s, actions_, executor_, this); break;
            case HostSetupPage::pair: page_ = makeHostSetupPairingPage(s, actions_, executor_, this); break;
            case HostSetupPage::ready: page_ = makeHostSetupReadyPage(s, actions_, this); break;
        }
        ++pagesMade_;
        // The page was made with the window as parent; adding it to the slot moves it under
        // column_.
        pageSlot_->addWidget(page_);
        // A child added to a window already on screen starts hidden, so it is shown explicitly
        // before the fade plays.
        page_->show();
    }
    refreshChrome(pageChanges && fade);
    if (fade) fade->play();
}

// Brings everything around the page in line with the shell. The rail has its own overlay, separate
// from the column's, so a snapshot that alters only the art fades just the rail.
void HostSetupWindow::refreshChrome(bool pageChanged) {
    const auto rail = shell_.rail();
    const auto scene = HostArtScene::setupRail(shell_.railReach(), shell_.railContact());
    const bool sceneChanges = scene.reach != shownReach_ || scene.contact != shownContact_;
    // The rail restyles with the page's curve, or with its own slower one when its art changes.
    HostFadeOverlay* fade = nullptr;
    // shownReach_ is -1 until the first refresh, so the rail is first drawn without a fade. The
    // capture comes before the steps and scene change.
    if (shownReach_ >= 0 && (sceneChanges || pageChanged))
        fade = HostFadeOverlay::capture(rail_, rail_, HostTheme::railBackground,
                                        sceneChanges ? HostMotionRules::setupRail(reduceMotion_)
                                                     : HostMotionRules::setupPage(reduceMotion_));
    for (std::size_t i = 0; i < steps_.size(); ++i) steps_[i]->set(rail[i]);
    if (sceneChanges) {
        shownReach_ = scene.reach;
        shownContact_ = scene.contact;
        art_->backdrop().setScene(scene.draw());
        art_->update();
    }
    dots_->set(shell_.stepLabel(), shell_.filledDot(), shell_.dotCaption());
    const QString footer = q(platformText(shell_.footerText()));
    // Setting the text only when it differs avoids a needless layout pass on each snapshot.
    if (footerText_->text() != footer) footerText_->setText(footer);
    back_->setVisible(shell_.backShown());
    // The two Continue buttons take turns in one place: when shown and enabled the primary one
    // appears, when shown but disabled the plate, and otherwise neither.
    continue_->setVisible(shell_.continueShown() && shell_.continueEnabled());
    continuePlate_->setVisible(shell_.continueShown() && !shell_.continueEnabled());
    done_->setVisible(shell_.doneShown());
    if (fade) fade->play();
}

void HostSetupWindow::pressDefault() {
    // A disabled page button does not swallow Return; the press falls through to the footer. Using
    // click runs the same handlers as the mouse.
    if (auto* own = page_ != nullptr ? page_->defaultButton() : nullptr; own != nullptr && own->isEnabled()) {
        own->click();
        return;
    }
    if (shell_.continueShown() && shell_.continueEnabled()) {
        continue_->click();
    } else if (shell_.doneShown()) {
        done_->click();
    }
}

void HostSetupWindow::discardPage() {
    if (page_ == nullptr) return;
    pageSlot_->removeWidget(page_);
    page_->hide();
    page_->deleteLater();
    page_ = nullptr;
    // Must be cleared along with page_: otherwise reopening on the same page would count as no
    // change, and showPage would make no view.
    shownPage_.reset();
}

void HostSetupWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The constructor has already made a page, so the first showing keeps it, as does restoring a
    // minimised window. Only after discardPage does the shell start over.
    if (page_ != nullptr) return;
    shell_ = HostSetupShell(shell_.state());
    showPage();
}

void HostSetupWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising is the system's own hide and keeps the page; closing drops it.
    if (!event->spontaneous()) discardPage();
}

// Gets Return and the keypad's Enter when the focused child has not used them. Both are accepted
// even if no button was there to press.
void HostSetupWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        pressDefault();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The window paints its own background. The 280 and 279 here must stay in step with the rail's
// fixed width and its one-point right margin.
void HostSetupWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), HostTheme::windowBackground);
    p.fillRect(QRect(0, 0, 280, height()), HostTheme::railBackground);
    p.fillRect(QRectF(279, 0, 1, height()), Palette::line);
}

}  // namespace morlane
