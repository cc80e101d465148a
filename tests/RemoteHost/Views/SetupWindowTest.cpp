#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/HostConsentDialog.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "ViewsTestSupport.hpp"

// The setup window's widgets off screen: Return reaches the right button on every panel, the
// pairing page asks for a code by itself once, and the ready page's sheet follows the consent.
// (This file sorts after the font tests: their faces registered from temporary folders would
// shadow the process registration that these windows make first.)

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using PK = HostPairingState::Kind;

struct Recorder {
    std::vector<std::string> calls;
    HostActions actions() {
        return HostActions::recording([this](const Json& j) { calls.push_back(j.at("call").get<std::string>()); });
    }
};

HostViewState pairing(PK kind, const std::function<void(HostViewState&)>& change = {}) {
    HostViewState s;
    s.setupStep = HostSetupStep::pairPhone;
    s.screenRecording = HostPermissionStatus::granted;
    s.accessibility = HostPermissionStatus::granted;
    s.pairing = kind == PK::showingCode ? HostPairingState::showingCode("quillbox:e30=", 4e9) : HostPairingState::of(kind);
    if (change) change(s);
    return s;
}

void pressReturn(QWidget& window) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
}

TEST(HostSetupWindow, ReturnPressesThePanelsOwnButtonBeforeTheFooter) {
    testing::offscreenApplication();
    struct Case {
        const char* what;
        HostViewState state;
        std::vector<std::string> calls;
    };
    auto done = [](HostViewState& s) { s.setupStep = HostSetupStep::done; };
    const Case cases[] = {
        {"approval declines", pairing(PK::awaitingApproval, [](HostViewState& s) { s.pairingComparisonCode = "123 456"; }),
         {"declinePhone"}},
        {"replace replaces", pairing(PK::confirmReplace, [](HostViewState& s) { s.hasPairedPhone = true; }), {"beginPairing"}},
        {"expired asks for a new code", pairing(PK::expired), {"beginPairing"}},
        {"a shown code has no default", pairing(PK::showingCode), {}},
        {"ready is done", pairing(PK::idle, done), {"finishSetup"}},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        ManualExecutor executor;
        HostSetupWindow window(c.state, recorder.actions(), executor, true);
        pressReturn(window);
        EXPECT_EQ(recorder.calls, c.calls) << c.what;
    }
}

TEST(HostSetupWindow, PairingPageAsksOnceAndTheCopyButtonAndFieldAreWired) {
    testing::offscreenApplication();
    Recorder recorder;
    ManualExecutor executor;
    auto due = pairing(PK::idle, [](HostViewState& s) { s.canBeginPairing = true; });
    HostSetupWindow window(due, recorder.actions(), executor, true);
    window.apply(due);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"beginPairing"});

    window.apply(pairing(PK::showingCode, [](HostViewState& s) { s.canBeginPairing = true; }));
    auto* copy = window.findChild<QAbstractButton*>(QStringLiteral("morlane.setup.copyCode"));
    ASSERT_NE(copy, nullptr);
    copy->click();
    window.apply(pairing(PK::expired, [](HostViewState& s) { s.canBeginPairing = true; }));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"beginPairing", "copyPairingCode", "beginPairing"}));
    EXPECT_EQ(window.pageViewsMade(), 1);

    // The service panel: Continue follows the gate; submitting passes the text as typed.
    HostSetupWindow service(pairing(PK::needsService), recorder.actions(), executor, true);
    auto* field = service.findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral(" wss://relay.example.net/signal\n"));
    recorder.calls.clear();
    Q_EMIT field->returnPressed();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"setServiceAddress"});
}

// The code that the opening asked for replaces the wait in the very next frame: on a window that
// is on screen, the new panel is shown and the wait hidden as the state is applied, before any
// queued event runs.
TEST(HostSetupWindow, TheCodePanelIsWholeBeforeTheNextFrame) {
    testing::offscreenApplication();
    Recorder recorder;
    ManualExecutor executor;
    auto due = pairing(PK::idle, [](HostViewState& s) { s.canBeginPairing = true; });
    HostSetupWindow window(due, recorder.actions(), executor, true);
    window.show();
    const auto waits = [&window] {
        for (auto* label : window.findChildren<QLabel*>())
            if (label->isVisible() && label->text() == QStringLiteral("GETTING A FRESH CODE")) return true;
        return false;
    };
    ASSERT_TRUE(waits());
    window.apply(pairing(PK::showingCode, [](HostViewState& s) { s.canBeginPairing = true; }));
    QWidget* symbol = nullptr;
    for (auto* widget : window.findChildren<QWidget*>())
        if (widget->accessibleName() == QStringLiteral("Private pairing code")) symbol = widget;
    ASSERT_NE(symbol, nullptr);
    EXPECT_TRUE(symbol->isVisible());
    EXPECT_FALSE(waits());
}

// The model refuses the page's request while a browser views: the code panel (and the replace
// panel) says why in place of the wait, and the page asks again once the refusal lifts.
TEST(HostSetupWindow, PairingPageSaysWhyNoCodeComesAndAsksAgainWhenItLifts) {
    testing::offscreenApplication();
    const std::string why = "Browser access is on. Stop it before pairing a phone.";
    const auto refusal = [](QWidget& window) -> QString {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* label = window.findChild<QLabel*>(QStringLiteral("morlane.setup.pairingRefusal"));
        return label != nullptr ? label->accessibleName() : QString();
    };
    const auto waiting = [](QWidget& window) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (auto* label : window.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("GETTING A FRESH CODE")) return true;
        return false;
    };
    Recorder recorder;
    ManualExecutor executor;
    auto due = pairing(PK::idle, [](HostViewState& s) { s.canBeginPairing = true; });
    auto refused = due;
    refused.pairingRefusal = why;
    HostSetupWindow window(due, recorder.actions(), executor, true);
    EXPECT_TRUE(waiting(window));
    window.apply(refused);
    EXPECT_EQ(refusal(window), QString::fromStdString(why));
    EXPECT_FALSE(waiting(window));
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"beginPairing"});
    window.apply(due);
    EXPECT_TRUE(refusal(window).isEmpty());
    EXPECT_TRUE(waiting(window));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"beginPairing", "beginPairing"}));

    // Replacing a paired phone: the reason shows; the owner asks again.
    recorder.calls.clear();
    HostSetupWindow replace(pairing(PK::confirmReplace, [&](HostViewState& s) {
                                s.hasPairedPhone = true;
                                s.canBeginPairing = true;
                                s.pairingRefusal = why;
                            }),
                            recorder.actions(), executor, true);
    EXPECT_EQ(refusal(replace), QString::fromStdString(why));
    replace.apply(pairing(PK::confirmReplace, [](HostViewState& s) {
        s.hasPairedPhone = true;
        s.canBeginPairing = true;
    }));
    EXPECT_TRUE(refusal(replace).isEmpty());
    EXPECT_TRUE(recorder.calls.empty());
}

// Closing the window drops its page: a closed pairing page asks for no fresh code when its code
// runs out, and the next opening starts again from the initial page of that moment.
TEST(HostSetupWindow, ClosingDropsThePageAndTheNextOpeningStartsAfresh) {
    testing::offscreenApplication();
    Recorder recorder;
    ManualExecutor executor;
    const auto code = pairing(PK::showingCode, [](HostViewState& s) { s.canBeginPairing = true; });
    const auto expired = pairing(PK::expired, [](HostViewState& s) { s.canBeginPairing = true; });
    HostSetupWindow window(code, recorder.actions(), executor, true);
    window.show();
    ASSERT_EQ(window.shell().page(), HostSetupPage::pair);
    window.close();
    window.apply(expired);
    EXPECT_TRUE(recorder.calls.empty()) << "a closed pairing page asked for a fresh code";

    window.show();
    ASSERT_NE(window.pageView(), nullptr);
    EXPECT_EQ(window.shell().page(), HostSetupPage::pair);
    EXPECT_TRUE(recorder.calls.empty()) << "an expired code waits for the owner's New Code";
    window.apply(code);
    window.apply(expired);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"beginPairing"}) << "a shown page renews its expired code";

    auto* back = window.findChild<QAbstractButton*>(QStringLiteral("morlane.setup.back"));
    ASSERT_NE(back, nullptr);
    back->click();
    ASSERT_EQ(window.shell().page(), HostSetupPage::permissions);
    window.close();
    window.show();
    EXPECT_EQ(window.shell().page(), HostSetupPage::pair) << "the page moved to before closing was kept";
}

TEST(HostSetupWindow, PendingConsentSheetRefusesToCloseAndEscapeKeepsCurrent) {
    testing::offscreenApplication();
    std::vector<Json> calls;
    ManualExecutor executor;
    HostViewState s = pairing(PK::idle, [](HostViewState& v) {
        v.setupStep = HostSetupStep::done;
        v.hasPairedPhone = true;
        v.consentPending = true;
        v.openAtLogin = true;
    });
    HostSetupWindow window(s, HostActions::recording([&](const Json& j) { calls.push_back(j); }), executor, true);
    window.show();
    QApplication::processEvents();
    auto* sheet = window.findChild<HostConsentDialog*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->findChild<QAbstractButton*>(QStringLiteral("morlane.consent.keepCurrent")) != nullptr, true);
    sheet->reject();
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(calls.empty());

    // A flipped switch is dropped by Escape, which keeps the current pair.
    sheet->findChild<QAbstractButton*>(QStringLiteral("morlane.consent.keepAwake"))->click();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(sheet, &escape);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Json{{"call", "confirmBackgroundChoices"}, {"openAtLogin", true}, {"keepAwake", false}}));
    QApplication::processEvents();
    EXPECT_EQ(window.findChild<HostConsentDialog*>(), nullptr);
}

// The sheet's gaps are the ones it sets (6 under the heading, 16 + the row's 12 above and below the
// rows, 24 around): nothing stretches them, and no text stands in a box taller than its lines.
TEST(HostConsentDialog, GapsKeepTheirSizes) {
    testing::offscreenApplication();
    HostConsentDialog sheet({true, false}, [](HostConsentChoices) {}, {});
    sheet.show();
    QApplication::processEvents();
    const auto labelWith = [&](const char* start) -> QWidget* {
        for (auto* label : sheet.findChildren<QLabel*>())
            if (label->text().startsWith(QString::fromUtf8(start))) return label;
        return nullptr;
    };
    QWidget* heading = sheet.findChild<HostHeading*>();
    QWidget* intro = labelWith("Your current settings");
    QWidget* firstSwitch = sheet.findChild<QWidget*>(QStringLiteral("morlane.consent.openAtLogin"));
    QWidget* note = labelWith("Either way");
    QWidget* go = sheet.findChild<QWidget*>(QStringLiteral("morlane.consent.continue"));
    ASSERT_TRUE(heading && intro && firstSwitch && note && go);
    const auto top = [&](QWidget* w) { return w->mapTo(&sheet, QPoint(0, 0)).y(); };
    const auto bottom = [&](QWidget* w) { return top(w) + w->height(); };
    struct Gap {
        const char* what;
        int measured;
        int expected;
    };
    const Gap gaps[] = {
        {"heading to introduction", top(intro) - bottom(heading), 6},
        {"introduction to the first row's switch", top(firstSwitch) - bottom(intro), 16 + 12},
        {"the last note to the buttons", top(go) - bottom(note), 12 + 16},
        {"the buttons to the bottom edge", sheet.height() - bottom(go), 24},
        {"the heading from the top edge", top(heading), 24},
    };
    for (const auto& gap : gaps) EXPECT_NEAR(gap.measured, gap.expected, 1) << gap.what;
    for (auto* label : {static_cast<QLabel*>(intro), static_cast<QLabel*>(note)})
        EXPECT_NEAR(label->height(), label->heightForWidth(label->width()), 1) << label->text().toStdString();
}

// The permissions page at its fullest (the system-update notice, both rows waiting with their
// instructions, the skip line) keeps every text whole: no label is shorter than its lines, and
// none ends below what the page shows.
TEST(HostSetupWindow, PermissionsPageKeepsEveryTextWholeWithTheUpdateNotice) {
    testing::offscreenApplication();
    ManualExecutor executor;
    HostViewState s;
    s.setupStep = HostSetupStep::screenRecording;
    s.appListName = "morlane";
    s.screenRecording = HostPermissionStatus::denied;
    s.accessibility = HostPermissionStatus::denied;
    for (const bool notice : {false, true}) {
        for (const bool waiting : {false, true}) {
            SCOPED_TRACE(std::string(notice ? "notice" : "no notice") + (waiting ? ", waiting" : ""));
            s.permissionsTurnedOffByUpdate.clear();
            if (notice) s.permissionsTurnedOffByUpdate = {HostSystemSettingsPane::screenRecording, HostSystemSettingsPane::accessibility};
            s.screenRecordingSettingsOpened = waiting;
            s.accessibilitySettingsOpened = waiting;
            HostSetupWindow window(s, HostSetupPage::permissions, HostActions{}, executor, true);
            window.show();
            QApplication::processEvents();
            QWidget* page = window.pageView();
            ASSERT_NE(page, nullptr);
            // What shows of a widget: its own box, clipped by every parent up to the window.
            const auto shown = [&](QWidget* widget) {
                QRect box(widget->mapTo(&window, QPoint(0, 0)), widget->size());
                for (QWidget* w = widget->parentWidget(); w && w != &window; w = w->parentWidget())
                    box &= QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
                return box;
            };
            for (auto* label : page->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
                const std::string text = label->text().toStdString();
                // A page that scrolls brings the label into view first.
                for (QWidget* w = label->parentWidget(); w && w != page->parentWidget(); w = w->parentWidget()) {
                    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                        scroll->ensureWidgetVisible(label, 0, 0);
                        QApplication::processEvents();
                    }
                }
                if (label->wordWrap()) {
                    EXPECT_GE(label->height(), label->heightForWidth(label->width()) - 1) << text;
                }
                const QRect box(label->mapTo(&window, QPoint(0, 0)), label->size());
                EXPECT_TRUE(shown(label) == box) << text << " at " << box.y() << "+" << box.height() << ", shown "
                                                 << shown(label).height();
            }
        }
    }
}

}  // namespace
}  // namespace morlane
