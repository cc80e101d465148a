/*
 * Hands the settings window HostViewState snapshots, finds its widgets by object name, clicks them
 * and checks what comes out: recorded action calls, the presenter's flags, dialogs and stored
 * defaults. Snapshots come from base(), which every case varies only where it matters. Showing the
 * window can itself make calls, so cases that compare the whole list clear it before the click
 * under test. The notices cases stand apart and work on files and on a picture of the sheet.
 */
#include <gtest/gtest.h>

#include <QScrollArea>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QToolButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostSettingsWindow.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "ViewsTestSupport.hpp"

// The Settings window's widgets off screen: snapshots update rows in place, the status panel's
// stop asks first while a phone watches, the full-colour switch writes its one key, the notices
// fall back on a missing or broken file, and the wake sheet can always be closed.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Keeps the name of each action call and drops its value. The callback holds a pointer to this
// object, so a Recorder must not move and has to outlive the window; the tests declare it first
// for that reason.
struct Recorder {
    std::vector<std::string> calls;
    HostActions actions() {
        return HostActions::recording([this](const Json& j) { calls.push_back(j.at("call").get<std::string>()); });
    }
};

// Builds a complete snapshot of a finished setup with a paired phone and both permissions granted.
// The change runs last and can override any of it; the check is needed because calling an empty
// std::function throws.
HostViewState base(const std::function<void(HostViewState&)>& change = {}) {
    HostViewState s;
    s.setupStep = HostSetupStep::done;
    s.status = HostStatus::ready;
    s.hasPairedPhone = true;
    s.phoneName = "Your iPhone";
    s.screenRecording = HostPermissionStatus::granted;
    s.accessibility = HostPermissionStatus::granted;
    if (change) change(s);
    return s;
}

// Searches the whole tree below root and gives null when no child has both this name and this
// type. Tests use null as the sign that a row does not exist, so the names must match the window's
// exactly.
template <typename T>
T* named(QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

TEST(HostSettingsWindow, ValueChangesMakeNoWidgetsAndARowChangeRebuildsOnlyItsSection) {
    testing::offscreenApplication();
    MemoryDefaults defaults;
    HostSettingsWindow window(base(), {}, defaults);
    window.show();
    // The baseline is taken after showing, so widgets made for the first appearance are not
    // counted as growth.
    const int made = window.widgetsMade();
    // An equal snapshot first, then one that changes only values; neither may make a widget.
    window.apply(base());
    window.apply(base([](HostViewState& s) {
        s.keepAwake = true;
        s.allowControl = true;
        s.localOnly = true;
        s.curtainStatus = "Cover is up";
    }));
    EXPECT_EQ(window.widgetsMade(), made);
    auto* awake = named<HostSwitch>(window, "morlane.settings.keepAwake");
    ASSERT_NE(awake, nullptr);
    // The switch shows the new value although no widget was made, so it was updated in place.
    EXPECT_TRUE(awake->isOn());

    // Agent alerts add a row: the General section is made again, the others stay.
    auto* keepAwakeBefore = awake;
    // A snapshot is whole, not a difference from the last one: the settings left out here return
    // to their defaults, and keepAwake has to be repeated to stay on.
    window.apply(base([](HostViewState& s) {
        s.keepAwake = true;
        s.agentAlerts = true;
    }));
    EXPECT_GT(window.widgetsMade(), made);
    // Deletes replaced widgets before the lookup, so a leftover cannot be found by name. Getting
    // the same pointer back then shows that this section was kept.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(named<HostSwitch>(window, "morlane.settings.keepAwake"), keepAwakeBefore);
    EXPECT_NE(named<QAbstractButton>(window, "morlane.settings.copyAgentHookSetup"), nullptr);
}

TEST(HostSettingsWindow, StopAsksWhileViewingAndKeepSharingCallsNothing) {
    testing::offscreenApplication();
    MemoryDefaults defaults;
    Recorder r;
    HostSettingsWindow window(base([](HostViewState& s) { s.status = HostStatus::viewing; }), r.actions(), defaults);
    window.show();
    r.calls.clear();  // the scope refresh on appearance
    auto* stop = named<QAbstractButton>(window, "morlane.settings.stopSharing");
    ASSERT_NE(stop, nullptr);
    stop->click();
    // The click has returned while the question is still open, so the dialog does not block in a
    // loop of its own and the test can go on to answer it.
    auto* dialog = window.findChild<QMessageBox*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("Stop sharing with your iPhone?"));
    EXPECT_TRUE(r.calls.empty());
    QAbstractButton* keep = nullptr;
    // This button is found by its label, so a change of wording has to be made here too.
    for (auto* b : dialog->buttons())
        if (b->text() == QStringLiteral("Keep Sharing")) keep = b;
    ASSERT_NE(keep, nullptr);
    keep->click();
    EXPECT_TRUE(r.calls.empty());
    // The question's flag is down again after the answer, so presenter and dialog agree that
    // nothing is being asked.
    EXPECT_FALSE(window.presenter().flags().confirmingStop);

    // Ready: the same button stops at once.
    window.apply(base());
    // Looked up afresh, because applying a snapshot may rebuild the section and leave the earlier
    // pointer dangling.
    named<QAbstractButton>(window, "morlane.settings.stopSharing")->click();
    EXPECT_EQ(r.calls, std::vector<std::string>{"stopSharing"});
}

TEST(HostSettingsWindow, FullColorWritesItsKeyAndNothingElse) {
    testing::offscreenApplication();
    MemoryDefaults defaults;
    // An unrelated value, there to show that the click leaves other keys alone.
    defaults.set("other", std::string("kept"));
    Recorder r;
    HostSettingsWindow window(base(), r.actions(), defaults);
    window.show();
    r.calls.clear();
    auto* box = named<QCheckBox>(window, "morlane.settings.experimentalFullColor");
    ASSERT_NE(box, nullptr);
    // With nothing stored the box starts unchecked, so one click must turn it on.
    EXPECT_FALSE(box->isChecked());
    box->click();
    // The key is written out in full: a renamed key would no longer find the choice a user had
    // stored, and this line would fail.
    EXPECT_EQ(defaults.boolValue("morlaneExperimentalFullColorHEVC444"), true);
    EXPECT_EQ(defaults.stringValue("other"), "kept");
    EXPECT_TRUE(r.calls.empty());
}

TEST(HostNoticesDialog, MissingOrBrokenFilesFallBack) {
    QTemporaryDir folder;
    const std::filesystem::path dir = folder.path().toStdString();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is loaded. The two escaped bytes are the UTF-8 form of the middle dot expected
    // below.
    std::ofstream(dir / "good.txt") << "Licence text \xc2\xb7 ok\n";
    // The byte 0xff never occurs in valid UTF-8, so this file can be opened but not decoded.
    std::ofstream(dir / "bad.txt") << "\xff";
    const QString fallback = QStringLiteral("Third-party notices are unavailable in this build.");
    EXPECT_EQ(HostNoticesDialog::load({dir / "missing.txt"}), fallback);
    // A missing file passes the search on to the next path, but a file that exists and is broken
    // ends it: the good second file is not used here, while in the next line it is.
    EXPECT_EQ(HostNoticesDialog::load({dir / "bad.txt", dir / "good.txt"}), fallback);
    EXPECT_EQ(HostNoticesDialog::load({dir / "missing.txt", dir / "good.txt"}), QStringLiteral("Licence text · ok\n"));
    EXPECT_EQ(HostNoticesDialog::load({dir}), fallback);  // a folder cannot be read as the file
}

// The notices text stands 24 points in from the scrolling area's edges: in a picture of the sheet
// no lit pixel of text lies in the bands along its left and top edges, and text lies just inside.
TEST(HostNoticesDialog, TheTextIsInsetFromTheEdges) {
    testing::offscreenApplication();
    HostNoticesDialog sheet({std::filesystem::path(MORLANE_SOURCE_DIR) / "share/morlane/ThirdPartyNotices.txt"});
    sheet.show();
    // Lets pending layout and paint events run, so the picture shows the sheet at its settled
    // size.
    QApplication::processEvents();
    auto* scroll = sheet.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const QImage picture = sheet.grab().toImage();
    // The viewport's corner is mapped into the sheet's coordinates because the picture is of the
    // whole sheet.
    const QRect view(scroll->viewport()->mapTo(&sheet, QPoint(0, 0)), scroll->viewport()->size());
    // Counts pixels lighter than 128 of 255, which picks out light text on a dark ground. QRect's
    // bottom and right are the last pixels inside, hence the inclusive bounds: top 10 with height
    // 22 ends at 31.
    const auto lit = [&](const QRect& band) {
        int n = 0;
        for (int y = band.top(); y <= band.bottom(); ++y)
            for (int x = band.left(); x <= band.right(); ++x) n += QColor(picture.pixel(x, y)).lightness() > 128;
        return n;
    };
    // The bands are 22 wide, 2 short of the 24 inset, which leaves room for a glyph's soft edge.
    EXPECT_EQ(lit(QRect(view.left(), view.top(), 22, view.height())), 0) << "text along the left edge";
    EXPECT_EQ(lit(QRect(view.left(), view.top(), view.width(), 22)), 0) << "text along the top edge";
    // Without this the test would also pass on an empty sheet. The strip starts at the inset, and
    // its width drops 24 on either side, 48 in all.
    EXPECT_GT(lit(QRect(view.left() + 24, view.top() + 24, view.width() - 48, 20)), 0) << "no text just inside the inset";
}

TEST(HostSettingsWindow, WakeSheetClosesWithDoneOrEscapeEvenWhenEmpty) {
    testing::offscreenApplication();
    // Covers all four pairs of identifiers present or absent and Escape or Done, each with a
    // window of its own.
    for (const bool identifiers : {false, true}) {
        for (const bool escape : {false, true}) {
            MemoryDefaults defaults;
            HostSettingsWindow window(base([&](HostViewState& s) {
                                          if (identifiers) {
                                              s.wakeHelperHostID = std::string(64, 'a');
                                              s.wakeOwnerPairID = std::string(64, 'b');
                                          }
                                      }),
                                      {}, defaults);
            window.show();
            // The command goes straight to the presenter instead of through a row, so syncFlags is
            // called by hand to bring the sheet in line with the flag.
            window.presenterForRows().perform(HostSettingsCommand::showWakeRegistration);
            window.syncFlags();
            auto* sheet = window.findChild<QDialog*>(QStringLiteral("morlane.wake"));
            ASSERT_NE(sheet, nullptr);
            EXPECT_TRUE(sheet->isVisible());
            if (escape) {
                // Sent directly to the sheet, so the result does not depend on which window has
                // the keyboard focus off screen.
                QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(sheet, &key);
            } else {
                auto* done = sheet->findChild<QAbstractButton*>(QStringLiteral("morlane.wake.done"));
                ASSERT_NE(done, nullptr) << "identifiers " << identifiers;
                done->click();
            }
            // Both ways out must lower the flag, not just hide the sheet; a flag left up would
            // still ask for it.
            EXPECT_FALSE(window.presenter().flags().showingWakeRegistration) << identifiers << escape;
        }
    }
}

TEST(HostSettingsWindow, AwayRowFollowsScriptedReadouts) {
    testing::offscreenApplication();
    struct Case {
        AwayUnavailableReason reason;
        const char* line;
        bool opensSettings;
    };
    // Only a missing permission can be put right in the desktop's settings, so only that reason
    // comes with a button; the battery reason has its line alone.
    const Case cases[] = {
        {AwayUnavailableReason::needsAccessibility, "Needs Accessibility", true},
        {AwayUnavailableReason::onBattery, "Connect power to use Away mode", false},
    };
    for (const auto& c : cases) {
        MemoryDefaults defaults;
        Recorder r;
        HostSettingsWindow window(base([&](HostViewState& s) {
                                      s.away.available = true;
                                      s.away.enabled = true;
                                      s.away.unavailable = c.reason;
                                  }),
                                  r.actions(), defaults);
        window.show();
        auto* line = named<QLabel>(window, "morlane.settings.awayWarning");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text().toStdString(), c.line);
        auto* open = named<QAbstractButton>(window, "morlane.settings.awayAccessibility");
        // For the battery case null is the expected result, so this compares presence instead of
        // asserting it.
        EXPECT_EQ(open != nullptr, c.opensSettings) << c.line;
        if (open) {
            EXPECT_EQ(open->accessibleName(), QStringLiteral("Open the desktop’s settings for Accessibility"));
            r.calls.clear();
            open->click();
            EXPECT_EQ(r.calls, std::vector<std::string>{"openSystemSettings"});
        }
    }
    // Without away mode on offer, neither the switch nor the line exists.
    MemoryDefaults defaults;
    HostSettingsWindow window(base(), {}, defaults);
    EXPECT_EQ(named<QAbstractButton>(window, "morlane.settings.awayMode"), nullptr);
    EXPECT_EQ(named<QLabel>(window, "morlane.settings.awayWarning"), nullptr);
}

TEST(HostSettingsWindow, ReportExportSavesThePreviewAndDeleteNamesTheReport) {
    testing::offscreenApplication();
    QTemporaryDir folder;
    SessionDiagnosticReport report;
    report.id = Uuid::random();
    report.outcome = SessionDiagnosticReport::Outcome::timedOut;
    MemoryDefaults defaults;
    std::vector<Json> calls;
    // Whole JSON objects are kept here, unlike in Recorder, because the report's id in the value
    // is checked at the end.
    HostSettingsWindow window(base([&](HostViewState& s) { s.diagnosticReports = {report}; }),
                              HostActions::recording([&](const Json& j) { calls.push_back(j); }), defaults);
    window.show();
    auto* head = named<QToolButton>(window, "morlane.settings.localReport");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->text(), QStringLiteral("Local report · timedOut"));
    window.exportReport(report.id.lowercaseString());
    auto* dialog = window.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    const QString path = folder.filePath(QStringLiteral("report.txt"));
    // Emits the dialog's own signal in place of a user picking a file. The file is read straight
    // afterwards, so it has to be written before the signal returns.
    Q_EMIT dialog->fileSelected(path);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // What is saved must equal the preview byte for byte, so a user exports just what was shown.
    EXPECT_EQ(saved.readAll().toStdString(), report.preview());

    for (auto* b : window.findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("Delete report")) b->click();
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(calls.empty());
    // Only the last call is compared, since calls made on showing were not cleared. The id goes
    // out in upper case here, while exportReport was given it in lower case.
    EXPECT_EQ(calls.back(), (Json{{"call", "deleteDiagnosticReport"}, {"value", report.id.uppercaseString()}}));
}

TEST(HostSettingsWindow, DialogsConfirmOrLeaveEverythingAsItWas) {
    testing::offscreenApplication();
    struct Case {
        const char* trigger;
        const char* title;
        const char* confirm;
        std::vector<std::string> calls;
    };
    // Each row names the control that asks, the question's text, the confirming button and the
    // calls that a yes must make.
    const Case cases[] = {
        {"morlane.settings.removePhone", "Remove your paired phone locally?", "morlane.settings.removePhoneConfirm", {"removePhone"}},
        {"morlane.settings.removeServerRoom", "Remove this computer’s server room?", "morlane.settings.removeServerRoomConfirm",
         {"removeServerRoom"}},
        {"morlane.settings.awayMode", "Turn on Away mode?", "morlane.settings.awayModeConfirm", {"setAwayMode"}},
    };
    for (const auto& c : cases) {
        for (const bool confirm : {false, true}) {
            MemoryDefaults defaults;
            Recorder r;
            // Away mode has to be on offer, or its switch would not exist for the third row.
            HostSettingsWindow window(base([](HostViewState& s) { s.away.available = true; }), r.actions(), defaults);
            window.show();
            r.calls.clear();
            auto* trigger = named<QAbstractButton>(window, c.trigger);
            ASSERT_NE(trigger, nullptr) << c.trigger;
            trigger->click();
            auto* dialog = window.findChild<QMessageBox*>();
            ASSERT_NE(dialog, nullptr) << c.trigger;
            EXPECT_EQ(dialog->text().toStdString(), c.title);
            // Asking alone must not act; the call may come only with the answer.
            EXPECT_TRUE(r.calls.empty()) << c.trigger;
            // The confirming button is searched for inside the dialog, and reject() stands for
            // closing it without agreeing.
            if (confirm) named<QAbstractButton>(*dialog, c.confirm)->click();
            else dialog->reject();
            EXPECT_EQ(r.calls, confirm ? c.calls : std::vector<std::string>{}) << c.trigger;
            // Comparing the whole flag set with a fresh one shows that no question stays open
            // after either answer.
            EXPECT_EQ(window.presenter().flags(), HostSettingsFlags{}) << c.trigger;
        }
    }
}

TEST(HostSettingsWindow, PendingConsentOpensOnlyWhileTheWindowIsShown) {
    testing::offscreenApplication();
    MemoryDefaults defaults;
    HostSettingsWindow window(base(), {}, defaults);
    // The request arrives while the window is hidden and must not open anything, yet it has to be
    // remembered: show() below brings up the dialog with no further snapshot.
    window.apply(base([](HostViewState& s) { s.consentPending = true; }));
    EXPECT_EQ(window.findChild<HostConsentDialog*>(), nullptr);
    window.show();
    auto* consent = window.findChild<HostConsentDialog*>();
    ASSERT_NE(consent, nullptr);
    EXPECT_TRUE(consent->isVisible());
}

TEST(HostSettingsWindow, LockWarningComesAndGoesWithTheSnapshot) {
    testing::offscreenApplication();
    MemoryDefaults defaults;
    Recorder r;
    HostSettingsWindow window(base(), r.actions(), defaults);
    window.show();
    EXPECT_EQ(named<QAbstractButton>(window, "morlane.settings.dismissLockWarning"), nullptr);
    // The warning row exists only while the snapshot carries a warning, so it appears here without
    // reopening the window.
    window.apply(base([](HostViewState& s) { s.lockWarning = HostLockWarning::lockedWhileSharing({}); }));
    auto* dismiss = named<QAbstractButton>(window, "morlane.settings.dismissLockWarning");
    ASSERT_NE(dismiss, nullptr);
    r.calls.clear();
    dismiss->click();
    // The click only reports the wish to dismiss. It is the next snapshot, without the warning,
    // that takes the row away.
    EXPECT_EQ(r.calls, std::vector<std::string>{"dismissLockWarning"});
    window.apply(base());
    EXPECT_EQ(named<QAbstractButton>(window, "morlane.settings.dismissLockWarning"), nullptr);
}

}  // namespace
}  // namespace morlane
