/*
 * Checks the guest panel through its child widgets: which buttons a row offers, when a guest can
 * be created, what the footer says and when an approval goes out. Each test feeds the panel whole
 * snapshots with showGuests, clicks real buttons and reads the outcome from a Calls record filled
 * by the panel's actions. The approval test also changes the snapshot while the dialog is open,
 * since the panel must compare the row shown then with the one present at the press.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>

#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostGuestPanel.hpp"
#include "ViewsTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::offscreenApplication;

// Holds the ids in the order of the clicks. The actions refer to it, so it has to be declared
// before the panel and outlive it.
struct Calls {
    int created = 0;
    std::vector<std::string> copied, approved, revoked;
};

HostGuestPanel::Actions record(Calls& calls) {
    // The order is that of the fields in Actions: create, copy, approve, revoke. The last three
    // have the same signature, so a swap would still compile.
    return {[&calls] { ++calls.created; }, [&calls](const std::string& id) { calls.copied.push_back(id); },
            [&calls](const std::string& id) { calls.approved.push_back(id); },
            [&calls](const std::string& id) { calls.revoked.push_back(id); }};
}

HostGuestRow row(std::string id, std::string status, bool pending, bool linkReady, char fingerprint = 'f') {
    // The fingerprint is one character repeated 64 times; passing another character gives the same
    // guest a different key.
    return {std::move(id), std::string(64, fingerprint), std::move(status), pending, linkReady};
}

QStringList buttonsOf(HostGuestPanel& panel, const std::string& id) {
    QStringList titles;
    // A row's widget is found by its object name, "guest-" and the id. A row that is not there
    // gives an empty list.
    auto* block = panel.findChild<QWidget*>(QString::fromStdString("guest-" + id));
    if (!block) return titles;
    for (auto* button : block->findChildren<QAbstractButton*>()) titles << button->text();
    return titles;
}

// The row must be on show when this is called. The button belongs to the panel, so the pointer is
// good only as long as the row is not rebuilt; a title the row lacks gives null.
QAbstractButton* button(HostGuestPanel& panel, const std::string& id, const QString& title) {
    auto* block = panel.findChild<QWidget*>(QString::fromStdString("guest-" + id));
    for (auto* b : block->findChildren<QAbstractButton*>()) {
        if (b->text() == title) return b;
    }
    return nullptr;
}

TEST(HostGuestPanel, RowsShowTheirButtonsAndTheCreateButtonFollowsTheLimit) {
    offscreenApplication();
    Calls calls;
    HostGuestPanel panel(record(calls));
    struct Case {
        const char* name;
        bool available;
        std::vector<HostGuestRow> rows;
        bool createEnabled;
    } cases[] = {
        {"no context", false, {}, false},
        {"a context and no guest", true, {}, true},
        {"one guest", true, {row("a", "Link expires in two minutes", false, true)}, true},
        {"two guests", true,
         {row("a", "Link expires in two minutes", false, true), row("b", "Viewing \u00b7 video only", false, false)},
         false},
    };
    // One panel goes through the cases in order, so each also tests the change from the snapshot
    // before it, such as the create button going from enabled to disabled at the second guest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.showGuests(c.available, c.rows, std::nullopt);
        EXPECT_EQ(panel.createButton()->isEnabled(), c.createEnabled);
    }

    // One row for each set of buttons: a link ready to copy, a pending request, and neither of the
    // two.
    panel.showGuests(true,
               {row("a", "Link expires in two minutes", false, true), row("b", "Recipient requests viewing", true, false),
                row("c", "Approved \u00b7 connecting", false, false)},
               std::nullopt);
    EXPECT_EQ(buttonsOf(panel, "a"), (QStringList{"Copy link", "End guest"}));
    EXPECT_EQ(buttonsOf(panel, "b"), (QStringList{"Review approval", "Decline"}));
    EXPECT_EQ(buttonsOf(panel, "c"), (QStringList{"End guest"}));
    // The pending row shows the whole fingerprint, selectable.
    bool shown = false;
    for (auto* label : panel.findChildren<QLabel*>()) {
        // The text is compared whole, so a shortened fingerprint would not be found.
        if (label->text() == "Recipient key: " + QString(64, 'f')) {
            shown = true;
            EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
    }
    EXPECT_TRUE(shown);

    // Another snapshot with the same rows (a new message) keeps the rows' buttons: a press under
    // way still lands.
    QAbstractButton* review = button(panel, "b", "Review approval");
    panel.showGuests(true,
               {row("a", "Link expires in two minutes", false, true), row("b", "Recipient requests viewing", true, false),
                row("c", "Approved \u00b7 connecting", false, false)},
               std::string("Guest link copied. Each recipient still needs your approval."));
    // The same object is wanted, not just an equal title: a button replaced between press and
    // release would lose the click.
    EXPECT_EQ(button(panel, "b", "Review approval"), review);

    button(panel, "a", "Copy link")->click();
    button(panel, "b", "Decline")->click();
    button(panel, "c", "End guest")->click();
    panel.createButton()->click();  // three rows: disabled
    // Without guests the create button is enabled again, so the single creation counted below
    // comes from the second click; clicking a disabled button does nothing.
    panel.showGuests(true, {}, std::nullopt);
    panel.createButton()->click();
    EXPECT_EQ(calls.copied, std::vector<std::string>{"a"});
    // Decline and End guest share the revoke action, hence both ids here in click order.
    EXPECT_EQ(calls.revoked, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(calls.created, 1);

    // The footer explains until the controller has said something, then shows its latest.
    panel.showGuests(true, {}, std::nullopt);
    // An earlier snapshot carried a message, but the footer follows the latest one, which has
    // none.
    EXPECT_EQ(panel.footerText(), HostGuestPanel::explanation);
    panel.showGuests(true, {}, std::string("Guest link copied. Each recipient still needs your approval."));
    EXPECT_EQ(panel.footerText(), "Guest link copied. Each recipient still needs your approval.");
}

// The dialog approves only the row it showed, and only while that row is still pending with the
// same fingerprint.
TEST(HostGuestPanel, ApprovalGoesOutOnlyForTheRowTheDialogShowed) {
    offscreenApplication();
    // Each case is the snapshot that arrives between opening the dialog and pressing its approve
    // button.
    struct Case {
        const char* name;
        std::vector<HostGuestRow> rowsWhenApproving;
        std::vector<std::string> approved;
    } cases[] = {
        {"unchanged", {row("b", "Recipient requests viewing", true, false)}, {"b"}},
        {"the guest ended", {}, {}},
        {"another key", {row("b", "Recipient requests viewing", true, false, 'e')}, {}},
        {"no longer pending", {row("b", "Approved \u00b7 connecting", false, false)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        HostGuestPanel panel(record(calls));
        panel.showGuests(true, {row("b", "Recipient requests viewing", true, false)}, std::nullopt);
        // The click returns with the dialog still open. A dialog that ran its own event loop here
        // would keep the test from going on.
        button(panel, "b", "Review approval")->click();
        ASSERT_TRUE(panel.confirming());
        ASSERT_TRUE(panel.dialog() && panel.dialog()->isVisible());
        EXPECT_EQ(panel.dialog()->text(), HostGuestPanel::dialogTitle);
        EXPECT_TRUE(panel.dialog()->informativeText().contains(QString(64, 'f')));
        // Changes the rows beneath the open dialog, which has to stay up with its buttons even
        // when its guest is gone.
        panel.showGuests(true, c.rowsWhenApproving, std::nullopt);
        QAbstractButton* approve = nullptr;
        for (auto* b : panel.dialog()->buttons()) {
            if (b->text() == "Approve viewing") approve = b;
        }
        ASSERT_TRUE(approve);
        approve->click();
        // In the case of another key the id and the pending state still match, so only the
        // fingerprint holds the approval back.
        EXPECT_EQ(calls.approved, c.approved);
        // The dialog closes after the press even when no approval was sent, and the panel still
        // hands it out once hidden.
        EXPECT_FALSE(panel.confirming());
        EXPECT_FALSE(panel.dialog()->isVisible());
    }

    // Cancel closes it without approving.
    Calls calls;
    HostGuestPanel panel(record(calls));
    panel.showGuests(true, {row("b", "Recipient requests viewing", true, false)}, std::nullopt);
    button(panel, "b", "Review approval")->click();
    for (auto* b : panel.dialog()->buttons()) {
        if (b->text() == "Cancel") b->click();
    }
    EXPECT_FALSE(panel.confirming());
    EXPECT_TRUE(calls.approved.empty());
}

}  // namespace
