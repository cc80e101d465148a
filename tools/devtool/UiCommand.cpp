// morlane-devtool ui: the real setup window or consent sheet on a display against scripted
// snapshots, printing every host action it calls as a JSON line. morlane-devtool permissions:
// the permission facts of a display, and what the desktop offers beside them.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QSocketNotifier>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <istream>
#include <ostream>
#include <unistd.h>

#include "Platform/Qt/QtMainExecutor.hpp"
#include "Platform/Session/LinuxPermissionProbes.hpp"
#include "RemoteHost/Model/HostViewStateJson.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostSettingsWindow.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "Foundation/JsonDefaults.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// A recorded call as the harness prints it: {"action": name, ...its arguments}.
Json actionLine(const Json& recorded) {
    // Copies every field except "call", which becomes "action". A "value" is renamed only for
    // openSystemSettings: {"call": "openSystemSettings", "value": "x"} prints as {"action":
    // "openSystemSettings", "pane": "x"}.
    Json line = Json::object();
    line["action"] = recorded.at("call");
    for (auto it = recorded.begin(); it != recorded.end(); ++it) {
        if (it.key() == "call") continue;
        const std::string key = it.key() == "value" && recorded.at("call") == "openSystemSettings" ? "pane" : it.key();
        line[key] = it.value();
    }
    return line;
}

// Settles which X display is used and returns its name. A given display is also written to the
// environment, replacing what is there, because Qt reads DISPLAY from it; so this must run before
// the QApplication is built.
std::string displayArgument(const std::optional<std::string>& display) {
    if (display) {
        setenv("DISPLAY", display->c_str(), 1);
        return *display;
    }
    const char* own = std::getenv("DISPLAY");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return own != nullptr ? own : "";
}

}  // namespace

// Reads and checks all snapshots before Qt starts, shows one window built from the first, then
// lets a timer or standard input move through the rest. The callbacks capture locals by reference,
// which works because exec() runs inside this function and they stay alive until it returns.
int ui(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool ui",
        .summary = "show the setup window, the consent sheet, Settings or one of its sheets against snapshots read from a file",
        .options =
            {
                {"--window", "setup|consent|settings|notices|wake", "the window to show", true},
                {"--state", "FILE", "snapshots as JSON lines (the host's state form; fields left out are fresh)", true},
                {"--display", ":N", "the X display (default $DISPLAY)"},
                {"--notices", "FILE", "notices: the file to read (default: the program's own)"},
                {"--step-ms", "N", "apply the next snapshot every N ms (default: on each line \"next\" read from standard input)"},
            },
        .details = "Prints one JSON line per host action called, {\"action\": NAME, ...}, and {\"event\": \"closed\"} when\n"
                   "the window closes (Done, or Cancel on the replace panel), then exits. Settings, its full-colour switch\n"
                   "and the wake sheet keep their values in the user defaults ($XDG_CONFIG_HOME/tavrel/Quillbox.json).",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // Dereferenced without a test: the option is declared as required, so a successful parse has a
    // value for it.
    const std::string which = *parsed->value("--window");
    if (which != "setup" && which != "consent" && which != "settings" && which != "notices" && which != "wake")
        return line.usageError(err, "--window must be setup, consent, settings, notices or wake");
    int stepMs = 0;
    if (const auto s = parsed->value("--step-ms")) {
        // The lower bound of 1 keeps 0 free to mean that no interval was given, which selects
        // stepping by standard input further down.
        const auto n = parseNumber(*s, 1, 3600000);
        if (!n) return line.usageError(err, "--step-ms must be a number of milliseconds");
        stepMs = *n;
    }
    std::vector<HostViewState> states;
    {
        std::ifstream file(*parsed->value("--state"));
        if (!file) return line.failure(err, "cannot read " + *parsed->value("--state"));
        std::string text;
        int number = 0;
        while (std::getline(file, text)) {
            // Counted before blank lines are skipped, so the number in an error message is the
            // real line of the file.
            ++number;
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            try {
                // Both malformed JSON and a snapshot that cannot be converted arrive as
                // exceptions, and either one ends the command before a window is shown.
                states.push_back(hostViewStateFromJson(Json::parse(text)));
            } catch (const std::exception& e) {
                return line.failure(err, "line " + std::to_string(number) + ": " + e.what());
            }
        }
    }
    // A file with no snapshots stands for one default state, so states.front() is valid in every
    // branch below.
    if (states.empty()) states.emplace_back();
    displayArgument(parsed->value("--display"));

    std::string app = "morlane-devtool";
    // QApplication keeps references to argc and the argument array, so these locals are declared
    // before it and outlive it. The array ends with a null pointer, as argv does in main.
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    QApplication application(argc, argv.data());
    QtMainExecutor executor;
    tools::EventPrinter events(out);
    auto print = [&out](const Json& recorded) {
        out << actionLine(recorded).dump() << '\n';
        // Flushed after each line, so that a program reading through a pipe sees an action when it
        // happens and not at exit.
        out.flush();
    };

    // One of these four is filled, depending on --window. They are declared after the application
    // and so are destroyed before it, as Qt requires of widgets.
    std::unique_ptr<HostSetupWindow> setup;
    std::unique_ptr<HostConsentDialog> consent;
    std::unique_ptr<HostSettingsWindow> settings;
    std::unique_ptr<QDialog> sheet;
    JsonDefaults defaults(JsonDefaults::standardFile());
    std::vector<std::filesystem::path> notices;
    if (const auto file = parsed->value("--notices")) notices.emplace_back(*file);
    // Index of the next snapshot to apply. It starts at 1 because the window is built from
    // snapshot 0.
    std::size_t next = 1;
    auto close = [&] {
        events.print("closed", Json::object());
        // Quitting is queued, not called directly: close runs inside a callback of the window,
        // which can return before the event loop ends.
        QTimer::singleShot(0, &application, &QApplication::quit);
    };
    if (which == "setup") {
        // Starts from actions that only report themselves through print. The two that end the
        // window are then replaced, and the replacements call print themselves so that their lines
        // still appear.
        HostActions actions = HostActions::recording(print);
        // The setup window's own bindings: Done closes it; Cancel clears the request, then closes it.
        actions.finishSetup = [&] {
            print(Json{{"call", "finishSetup"}});
            close();
        };
        actions.cancelPairing = [&] {
            print(Json{{"call", "cancelPairing"}});
            close();
        };
        setup = std::make_unique<HostSetupWindow>(states.front(), actions, executor,
                                                  HostMotionPreferences::shared().reduceMotion());
        setup->show();
    } else if (which == "settings") {
        HostSettingsWindow::Options options;
        options.notices = notices;
        // Settings keeps the plain recording actions: none of them calls close here, so no
        // "closed" event comes from this branch.
        settings = std::make_unique<HostSettingsWindow>(states.front(), HostActions::recording(print), defaults, options);
        settings->show();
    } else if (which == "notices") {
        // Without --notices the list is empty and the dialog's own search paths are used instead.
        sheet = std::make_unique<HostNoticesDialog>(notices.empty() ? HostNoticesDialog::searchPaths() : notices);
    } else if (which == "wake") {
        const HostViewState& s = states.front();
        // Both IDs are dereferenced below, so a first snapshot that lacks either ends the command
        // with a message instead.
        if (!s.wakeHelperHostID || !s.wakeOwnerPairID)
            return line.failure(err, "the wake sheet needs wakeHelperHostID and wakeOwnerPairID in the first snapshot");
        // Kept in a variable because it is used twice: as the list given to the sheet and to find
        // the interface it starts with.
        const auto usable = HostWakeRegistration::systemInterfaces();
        sheet = std::make_unique<HostWakeRegistrationDialog>(
            *s.wakeHelperHostID, *s.wakeOwnerPairID, defaults, usable,
            HostWakeRegistration::firstUsableInterface(HostWakeRegistration::systemInterfaceNames(), usable));
    } else {
        const HostViewState& s = states.front();
        // Stays empty when the snapshot has consentPending set, so the dialog then gets no cancel
        // action. Otherwise cancelling prints a line and closes.
        std::function<void()> cancel;
        if (!s.consentPending) cancel = [&] {
            print(Json{{"call", "cancel"}});
            close();
        };
        // The choices start from the snapshot's openAtLogin and keepAwake; the printed line
        // carries the values the dialog hands back, which may differ.
        consent = std::make_unique<HostConsentDialog>(
            HostConsentChoices{s.openAtLogin, s.keepAwake},
            [&](HostConsentChoices chosen) {
                print(Json{{"call", "confirmBackgroundChoices"}, {"openAtLogin", chosen.openAtLogin}, {"keepAwake", chosen.keepAwake}});
                close();
            },
            cancel);
        consent->show();
    }
    if (sheet) {
        // The notices and wake sheets report no choice of their own, so finished is used. QDialog
        // emits it for accepting and rejecting alike, and both lead to close.
        QObject::connect(sheet.get(), &QDialog::finished, [&] { close(); });
        sheet->show();
    }
    events.print("shown", {{"window", which}});

    // Applies one snapshot and does nothing once they run out. With three snapshots the first call
    // prints index 1, the second prints index 2 and a third prints nothing. Only the setup window
    // and Settings take the new state; for the other windows just the event is printed.
    auto advance = [&] {
        if (next >= states.size()) return;
        const HostViewState& s = states[next++];
        if (setup) setup->apply(s);
        if (settings) settings->apply(s);
        events.print("applied", {{"index", next - 1}});
    };
    QTimer stepper;
    std::unique_ptr<QSocketNotifier> notifier;
    // A step interval takes precedence, and standard input is then not read at all.
    if (stepMs > 0) {
        QObject::connect(&stepper, &QTimer::timeout, advance);
        // The first step comes after a full interval, so snapshot 0 is visible for that long.
        stepper.start(stepMs);
    } else if (&in == &std::cin) {
        notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
            std::string word;
            if (!std::getline(in, word)) {
                // At the end of input the descriptor remains readable and the notifier would fire
                // without pause. Disabling it stops that, and the window stays open.
                notifier->setEnabled(false);
                return;
            }
            if (word == "next") advance();
        });
    }
    return QApplication::exec();
}

// Prints the facts from PermissionChecks first, then asks the session bus about the two desktop
// services. A denied fact is a result and not a failure: the status is success once the arguments
// have parsed.
int permissions(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool permissions",
        .summary = "print each permission fact of an X display with its status and reason",
        .options = {{"--display", ":N", "the X display (default $DISPLAY)"}},
        .details = "Prints one JSON line per fact: screenRecording, accessibility (posting input), focusAccessibility\n"
                   "(the accessibility bus), then the notification server and the keyring, which need no grant.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const std::string display = displayArgument(parsed->value("--display"));
    const PermissionChecks checks = PermissionChecks::live(display);
    tools::EventPrinter events(out);
    const auto found = checks.display();
    // The reason is printed only for a denied fact; a granted one has null there, whatever text
    // was passed.
    auto fact = [&](const char* name, bool granted, const std::string& reason) {
        events.print("fact", {{"name", name},
                              {"status", granted ? "granted" : "denied"},
                              {"reason", granted ? Json(nullptr) : Json(reason)}});
    };
    // With no display to ask, both display facts are reported as denied for the same reason, so
    // the reader still gets a line for each.
    if (!found) {
        const std::string reason = "The X display " + display + " cannot be opened.";
        fact("screenRecording", false, reason);
        fact("accessibility", false, reason);
    } else {
        fact("screenRecording", found->screenCapture, found->screenCaptureReason);
        fact("accessibility", found->inputPosting, found->inputPostingReason);
    }
    // Asked separately from the display, so this fact has its own answer even when the display
    // cannot be opened.
    const bool bus = checks.accessibilityBus();
    fact("focusAccessibility", bus, "The accessibility bus does not answer; text focus and the Escape watch stay off.");

    // Neither needs a grant: both are reported with what the host falls back to.
    std::string app = "morlane-devtool";
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv.data());
    auto session = QDBusConnection::sessionBus();
    // These values stand when there is no session bus: no server name, and a keyring that does not
    // answer.
    Json notifications{{"name", "notifications"}, {"server", nullptr}};
    Json keyring{{"name", "keyring"}, {"answers", false}};
    if (session.isConnected()) {
        QDBusInterface server(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                              QStringLiteral("org.freedesktop.Notifications"), session);
        // Limits the wait to one second, so a server that hangs cannot hold up the command for the
        // long default timeout.
        server.setTimeout(1000);
        const QDBusMessage reply = server.call(QStringLiteral("GetServerInformation"));
        // An error reply or one without arguments leaves "server" null. The first argument of
        // GetServerInformation is the server's name.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            notifications["server"] = reply.arguments().front().toString().toStdString();
        }
        // Asks the bus whether the name has an owner; no message goes to the keyring itself. If
        // the query fails, value() is false.
        keyring["answers"] = session.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
    }
    events.print("reported", notifications);
    events.print("reported", keyring);
    return exitSuccess;
}

}  // namespace morlane::devtool
