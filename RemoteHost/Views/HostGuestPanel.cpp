/*
 * Shows the guest section of the settings and carries the owner's choices out through optional
 * callbacks. The constructor builds the fixed parts once, and showGuests then feeds in each
 * snapshot and rebuilds the row widgets only when the rows differ. A press changes nothing in the
 * list by itself; the list follows the next snapshot. Approval runs from review, which copies the
 * row into confirming_ and opens the box, to approveConfirmed, which checks that copy against the
 * current rows_ before it calls out.
 */
#include "RemoteHost/Views/HostGuestPanel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostSettingsSection.hpp"
#include "RemoteHost/Views/HostTheme.hpp"

namespace morlane {

// Serves twice: as the section's first text and as the footer that showGuests puts back when a
// snapshot has no message.
const QString HostGuestPanel::explanation = QStringLiteral(
    "Up to two guests can watch video for ten minutes. Guests get no audio and no control. "
    "Changing the shared content or ending the session ends every guest. A recipient can record "
    "pixels already received.");

const QString HostGuestPanel::dialogTitle = QStringLiteral("Approve this recipient for video viewing?");

HostGuestPanel::HostGuestPanel(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    section_ = new HostSettingsSection(QStringLiteral("Guest viewing"), explanation);
    outer->addWidget(section_);

    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(12);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    create_ = new HostButton(QStringLiteral("Create guest link"), HostButtonKind::plate);
    // Stays off until the first showGuests says that guest viewing is available.
    create_->setEnabled(false);
    connect(create_, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so each action is tested first and a callback
        // left unset makes its button do nothing.
        if (actions_.createGuestLink) actions_.createGuestLink();
    });
    stack->addWidget(create_, 0, Qt::AlignLeft);
    rowsBox_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rowsBox_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(12);
    stack->addWidget(rowsBox_);
    section_->addRow(content);
}

// A section without a footer gives an empty string.
QString HostGuestPanel::footerText() const { return section_->footer() ? section_->footer()->text() : QString(); }

void HostGuestPanel::showGuests(bool guestViewingAvailable, const std::vector<HostGuestRow>& rows,
                          const std::optional<std::string>& message) {
    available_ = guestViewingAvailable;
    // Snapshots come many times a second during a session: the rows' widgets are kept while the
    // rows stay the same, so a press already under way (pointer or accessibility) lands on them.
    const bool rowsChanged = rows != rows_;
    // The comparison has to come before this assignment, which overwrites the rows it compares
    // with, and rebuildRows below reads the new ones.
    rows_ = rows;
    // Every row counts towards the limit of two, pending or not: with one row 1 < 2 leaves the
    // button on, with two it goes off.
    create_->setEnabled(available_ && rows_.size() < 2);
    if (section_->footer()) {
        section_->footer()->setText(message ? QString::fromStdString(*message) : explanation);
    }
    if (rowsChanged) rebuildRows();
}

// Replaces all the row widgets with new ones built from rows_. An open approval box is not
// touched, since it works on the copy in confirming_.
void HostGuestPanel::rebuildRows() {
    while (auto* item = rowsLayout_->takeAt(0)) {
        // Later: a row's own button may be what led here.
        if (auto* widget = item->widget()) {
            // The old block lives on until the event loop deletes it. Without its name, a lookup
            // of "guest-" plus the id finds the new block and not this one.
            widget->setObjectName(QString());
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the layout item over to the caller. Deleting the item does not delete its
        // widget, which is why that is dealt with separately above.
        delete item;
    }
    for (const auto& row : rows_) {
        auto* block = new QWidget;
        block->setObjectName(QString::fromStdString("guest-" + row.id));
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* status = new QLabel(QString::fromStdString(row.status));
        // Plain text keeps a status that contains markup characters from being rendered as rich
        // text.
        status->setTextFormat(Qt::PlainText);
        column->addWidget(status);
        if (row.pending) {
            auto* key = new QLabel(QStringLiteral("Recipient key: ") + QString::fromStdString(row.fingerprint));
            key->setTextFormat(Qt::PlainText);
            QFont mono = HostFonts::system(11).drawn();  // selectable: a QLabel of its own, at a whole size
            mono.setStyleHint(QFont::Monospace);
            mono.setFamily(QStringLiteral("monospace"));
            key->setFont(mono);
            key->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            key->setWordWrap(true);
            column->addWidget(key);
        }
        auto* buttons = new QHBoxLayout;
        buttons->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Captures by reference because it is called only within this pass of the loop. The action
        // itself is moved into the connection and lives as long as that does.
        auto add = [&](const QString& title, std::function<void()> act) {
            auto* button = new HostButton(title, HostButtonKind::plate, 30);
            connect(button, &QAbstractButton::clicked, this, std::move(act));
            buttons->addWidget(button);
        };
        // The buttons keep their own copy of the id, because rows_ is replaced by later snapshots
        // while a button may still be waiting for deletion.
        const std::string id = row.id;
        if (row.linkReady) {
            add(QStringLiteral("Copy link"), [this, id] {
                if (actions_.copyGuestLink) actions_.copyGuestLink(id);
            });
        }
        if (row.pending) {
            // Copies the whole row, so the box shows the fingerprint that was drawn beside this
            // button.
            add(QStringLiteral("Review approval"), [this, row] { review(row); });
            add(QStringLiteral("Decline"), [this, id] {
                if (actions_.revokeGuest) actions_.revokeGuest(id);
            });
        } else {
            // Ending a guest and declining a pending one both go through revokeGuest; only the
            // title differs.
            add(QStringLiteral("End guest"), [this, id] {
                if (actions_.revokeGuest) actions_.revokeGuest(id);
            });
        }
        column->addLayout(buttons);
        rowsLayout_->addWidget(block);
    }
}

// Remembers the row and shows the box, which is created on first use and then reused. The answer
// arrives later through the two connected signals.
void HostGuestPanel::review(const HostGuestRow& row) {
    confirming_ = row;
    if (!dialog_) {
        dialog_ = new QMessageBox(this);
        dialog_->setIcon(QMessageBox::Question);
        dialog_->setWindowTitle(dialogTitle);
        dialog_->setText(dialogTitle);
        // The pointer is kept for the handler below, which tells approval from Cancel by comparing
        // buttons.
        auto* approve = dialog_->addButton(QStringLiteral("Approve viewing"), QMessageBox::AcceptRole);
        dialog_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        // The box reports the button before it closes (and so before `finished` clears the row).
        connect(dialog_, &QMessageBox::buttonClicked, this, [this, approve](QAbstractButton* button) {
            if (button == approve) approveConfirmed();
        });
        // Cancel, Escape or the window closing: the dialog is gone without an approval.
        connect(dialog_, &QDialog::finished, this, [this] { confirming_.reset(); });
    }
    // Set on every opening, since the reused box would otherwise still show the previous
    // recipient's fingerprint.
    dialog_->setInformativeText(
        QStringLiteral("Verify this full key fingerprint with the recipient through a channel you trust:\n") +
        QString::fromStdString(confirming_ ? confirming_->fingerprint : std::string()) +
        QStringLiteral("\n\nViewing ends after ten minutes or when the current session or shared content "
                       "changes. Audio and control are unavailable."));
    // open() returns at once, so snapshots keep arriving and can change rows_ while the box is up.
    dialog_->open();
}

void HostGuestPanel::approveConfirmed() {
    if (confirming_) {
        for (const auto& row : rows_) {
            // A row that has gone, is no longer pending or now has another fingerprint does not
            // match, and then nothing is approved.
            if (row.id == confirming_->id && row.pending && row.fingerprint == confirming_->fingerprint) {
                if (actions_.approveGuest) actions_.approveGuest(row.id);
                break;
            }
        }
    }
    confirming_.reset();
    // Closing emits finished, which resets confirming_ once more without effect. With no box
    // showing, clearing the row is all there is to do.
    if (dialog_ && dialog_->isVisible()) dialog_->done(QMessageBox::Accepted);
}

// Clears the row before closing, so nothing is left that approveConfirmed could act on. Can be
// called when no box was ever created.
void HostGuestPanel::cancelConfirmation() {
    confirming_.reset();
    if (dialog_ && dialog_->isVisible()) dialog_->done(QMessageBox::Rejected);
}

}  // namespace morlane
