/*
 * Shows the ready page as a list of checks, each with a painted state mark and, where the check
 * carries a fix, a control for it, and opens the consent sheet when the model offers one. A
 * snapshot enters through apply, is kept in state_ and handed to the model, and then drives
 * rebuild, which remakes the content only if something on show has changed. Row controls call the
 * host actions directly, except the consent choices, which go through the model and presentSheet.
 * The sheet_ pointer links opening and closing: while it is set, no second sheet opens.
 */
#include "RemoteHost/Views/HostSetupPages.hpp"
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
#include <QPaintEvent>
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
#include "RemoteHost/Views/HostSetupParts.hpp"

namespace morlane {

using namespace HostSetupParts;

namespace {

class ReadyPage final : public HostSetupPageView {
public:
    // rebuild reads state_, so the snapshot is stored first. No sheet is opened here because the
    // page is not visible yet; showEvent does it.
    ReadyPage(const HostViewState& state, const HostActions& actions, QWidget* parent)
        : HostSetupPageView(parent), actions_(actions), model_(state, actions) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        state_ = state;
        rebuild();
    }

    // Both copies of the snapshot are updated before anything is drawn: rebuild and fixControl
    // read state_, while presentSheet asks model_. presentSheet runs even when rebuild finds
    // nothing to change, so a sheet that becomes due while the page is on screen opens without
    // another show event.
    void apply(const HostViewState& state) override {
        state_ = state;
        model_.apply(state);
        rebuild();
        presentSheet();
    }

    HostConsentDialog* sheet() const { return sheet_; }

protected:
    // Picks up a sheet that was already due before the page appeared, since presentSheet gives up
    // on an invisible page.
    void showEvent(QShowEvent* event) override {
        HostSetupPageView::showEvent(event);
        presentSheet();
    }

private:
    // Does nothing unless the model has a sheet, none is open and the page is visible, so callers
    // need not check first.
    void presentSheet() {
        const auto model = model_.sheet();
        if (!model || sheet_ != nullptr || !isVisible()) return;
        // Stays an empty function when the model offers no cancel, and the dialog receives it that
        // way.
        std::function<void()> cancel;
        if (model->hasCancel) cancel = [this] {
            model_.cancel();
            closeSheet();
        };
        sheet_ = new HostConsentDialog(
            model->current,
            [this](HostConsentChoices chosen) {
                model_.confirm(chosen);
                closeSheet();
            },
            cancel, window());
        sheet_->setWindowModality(Qt::WindowModal);
        // A rejected dialog closes for good only if the model accepts the dismissal. The null
        // check ignores a rejection that arrives after closeSheet has already let go of the sheet.
        connect(sheet_, &QDialog::rejected, this, [this] {
            if (sheet_ != nullptr && model_.dismiss()) closeSheet();
        });
        sheet_->open();
    }

    void closeSheet() {
        if (sheet_ == nullptr) return;
        auto* sheet = sheet_;
        // Cleared before hiding, so that anything hide sets off finds no open sheet and cannot
        // close it twice. Deletion is deferred because this runs from the dialog's own callbacks,
        // which must return before the dialog goes.
        sheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }

    // Remakes the whole page content from state_, or returns early when the checks and the two
    // flags match what is already shown. Skipping equal snapshots keeps the existing widgets, and
    // with them focus and a running spinner.
    void rebuild() {
        const auto checks = HostReadyCheck::checks(state_);
        struct Look {
            std::vector<HostReadyCheck> checks;
            bool consentPending;
            bool allowControl;
            bool operator==(const Look&) const = default;
        };
        // The two flags are compared besides the checks because fixControl reads them:
        // consentPending picks between "Choose…" and "Change…", and allowControl sets the switch.
        // A new input to the rows has to be added here too, or its change would not be drawn.
        const Look look{checks, state_.consentPending, state_.allowControl};
        if (shownChecks_ == look.checks && shownPending_ == look.consentPending && shownControl_ == look.allowControl) return;
        shownChecks_ = look.checks;
        shownPending_ = look.consentPending;
        shownControl_ = look.allowControl;
        // takeAt hands over the layout item, so it is deleted by hand. The widgets go through
        // deleteLater, since a rebuild may be started by a press on one of the very controls being
        // removed.
        while (auto* item = layout_->takeAt(0)) {
            // Spacing and stretch items carry no widget.
            if (auto* w = item->widget()) w->deleteLater();
            delete item;
        }
        if (HostReadyCheck::isReady(checks)) {
            layout_->addWidget(heading({{K::display, "Ready when"}, {K::accent, " you "}, {K::display, "are"}, {K::plain, "."}},
                                       32, this));
        } else {
            layout_->addWidget(heading({{K::display, "Almost"}, {K::accent, " there"}, {K::plain, "."}}, 32, this));
        }
        space(layout_, 8);
        layout_->addWidget(bodyLabel(words("Checked just now, on this Mac. Each row updates by itself."), this));
        space(layout_, 14);
        auto* plate = new HostPlate(this);
        auto* list = new QVBoxLayout(plate);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        for (std::size_t i = 0; i < checks.size(); ++i) {
            // Dividers go between rows only, so four checks get three lines and a single check
            // none.
            if (i > 0) {
                auto* divider = new Painted(QSize(1, 1), [](QPainter& p, QRectF r) { p.fillRect(r, Palette::line); }, plate);
                divider->setMinimumWidth(1);
                divider->setMaximumWidth(QWIDGETSIZE_MAX);
                divider->setFixedHeight(1);
                auto* wrap = new QHBoxLayout;
                // 44 is the row's left margin of 14, plus the 18 of the mark, plus the spacing of
                // 12, so the line starts where the text does. Change it together with the numbers
                // in checkRow.
                wrap->setContentsMargins(44, 0, 0, 0);
                wrap->addWidget(divider);
                list->addLayout(wrap);
            }
            list->addWidget(checkRow(checks[i], plate));
        }
        layout_->addWidget(plate);
        // Takes up the spare height, which keeps the plate at the top when there are few rows.
        layout_->addStretch(1);
    }

    // Builds one row: state mark, title over detail, then the fix control if the check has one.
    // The row owns its children, so deleting the plate removes them all.
    QWidget* checkRow(const HostReadyCheck& check, QWidget* parent) {
        using R = HostReadyCheck::Result;
        auto* row = new QWidget(parent);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(14, 8, 14, 8);
        h->setSpacing(12);
        const R result = check.result;
        if (result == R::waiting) h->addWidget(new HostSpinner(18, Palette::bone, Qt::transparent, 1.5, row));
        else h->addWidget(new Painted(QSize(18, 18),
                                 [result](QPainter& p, QRectF r) {
                                     // The result is captured by value because painting happens
                                     // long after checkRow has returned.
                                     switch (result) {
                                         case R::pass:
                                             p.setPen(Qt::NoPen);
                                             p.setBrush(Palette::bone);
                                             p.drawEllipse(r);
                                             HostSymbols::draw(p, "checkmark", r.adjusted(5, 5, -5, -5), HostTheme::ink, 1.6);
                                             break;
                                         case R::waiting: break;  // the spinner
                                         case R::optional:
                                             // The inset of 0.6 is half the pen width of 1.2,
                                             // which keeps the whole outline inside the mark's
                                             // square instead of clipping its outer half.
                                             p.setPen(QPen(Palette::line2, 1.2));
                                             p.drawEllipse(r.adjusted(0.6, 0.6, -0.6, -0.6));
                                             break;
                                         case R::fail:
                                             p.setPen(QPen(Palette::bone, 1.2));
                                             p.drawEllipse(r.adjusted(0.6, 0.6, -0.6, -0.6));
                                             HostSymbols::draw(p, "exclamationmark", r.adjusted(5, 5, -5, -5), Palette::bone, 1.6);
                                             break;
                                     }
                                 },
                                 row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(textLabel(q(check.title), 13.5, Palette::bone, row, false, QFont::DemiBold));
        auto* detail = textLabel(q(check.detail), 12, Palette::ash, row, false);
        // The horizontal size hint is ignored, so a long detail cannot widen the row; the label
        // takes whatever width the control leaves.
        detail->setMinimumWidth(10);
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(detail);
        h->addLayout(texts, 1);
        // The mark is only painted, so the result is also given in words for screen readers.
        // Whatever is not passed, waiting or optional reads as "Needs attention".
        const char* word = result == R::pass ? "Passed" : result == R::waiting ? "Checking" : result == R::optional ? "Optional" : "Needs attention";
        row->setAccessibleName(q(check.title));
        row->setAccessibleDescription(QString::fromLatin1(word));
        h->addSpacing(8);
        if (check.fix) h->addWidget(fixControl(*check.fix, row));
        return row;
    }

    // Returns the control for one fix. The fix belongs to the list that rebuild holds locally, so
    // handlers must copy what they need from it and not refer to it.
    QWidget* fixControl(const HostReadyCheck::Fix& fix, QWidget* parent) {
        using FK = HostReadyCheck::Fix::Kind;
        auto make = [parent](const QString& title, std::function<void()> press) {
            auto* b = new HostButton(title, HostButtonKind::plate, 28, false, parent);
            // With the row as context, the connection ends when the row is deleted.
            QObject::connect(b, &QAbstractButton::clicked, parent, std::move(press));
            return b;
        };
        const HostActions& a = actions_;
        switch (fix.kind) {
            case FK::openSettings: {
                const auto open = a.openSystemSettings;
                const auto pane = fix.pane;
                return make(QStringLiteral("Open Settings"), [open, pane] { HostActions::call(open, pane); });
            }
            case FK::allowControl: {
                const auto set = a.setAllowControl;
                // Starts from the snapshot's value; a snapshot with another value makes rebuild
                // replace the switch.
                return new HostSwitch(QStringLiteral("Allow control"), state_.allowControl,
                                      [set](bool on) { HostActions::call(set, on); }, parent);
            }
            case FK::resumeSharing:
            // Both kinds run the same action and differ only in the button's title.
            case FK::tryAgain: {
                const auto resume = a.resumeSharing;
                return make(fix.kind == FK::tryAgain ? QStringLiteral("Try Again") : QStringLiteral("Resume"),
                            [resume] { HostActions::call(resume); });
            }
            case FK::pairPhone: {
                const auto pair = a.pairNewPhone;
                return make(QStringLiteral("Pair"), [pair] { HostActions::call(pair); });
            }
            case FK::reviewChoices: {
                // The model is told first, because presentSheet opens only what model_.sheet()
                // returns afterwards.
                auto* b = make(state_.consentPending ? QStringLiteral("Choose…") : QStringLiteral("Change…"), [this] {
                    model_.reviewChoices();
                    presentSheet();
                });
                b->setObjectName(QStringLiteral("morlane.setup.reviewChoices"));
                return b;
            }
            case FK::openLoginItems: {
                const auto open = a.openLoginItems;
                auto* b = make(QStringLiteral("Allow…"), [open] { HostActions::call(open); });
                b->setAccessibleName(words("Open Login Items in System Settings"));
                b->setObjectName(QStringLiteral("morlane.setup.allowLoginItem"));
                return b;
            }
        }
        // Reached only for a kind the switch does not name. The caller adds the result to a
        // layout, so it gets an empty widget and not null.
        return new QWidget(parent);
    }

    HostActions actions_;
    HostReadyPageModel model_;
    HostViewState state_;
    QVBoxLayout* layout_;
    // Empty until the first rebuild. An empty optional equals no list, so even a first list
    // without checks is drawn.
    std::optional<std::vector<HostReadyCheck>> shownChecks_;
    bool shownPending_ = false;
    bool shownControl_ = false;
    HostConsentDialog* sheet_ = nullptr;
};

}  // namespace

// The page class is private to this source, so the window makes it here and sees it only as a
// HostSetupPageView; the Qt parent owns the result.
HostSetupPageView* makeHostSetupReadyPage(const HostViewState& state, const HostActions& actions, QWidget* parent) {
    return new ReadyPage(state, actions, parent);
}

}  // namespace morlane
