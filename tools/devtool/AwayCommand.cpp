/*
 * Runs the parts of away mode on an X display and prints what they do as JSON lines. The command
 * checks its options and input files, starts the input watches, and builds the controller with
 * hosts and lockers that print each call. A timer then feeds it one set of conditions after
 * another. Each state change goes from the controller to the host, which prints it and lets the
 * cover follow. Scripted input is posted before the event loop starts; after that, lines on
 * standard input drive the controller until that input closes.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Platform/Input/X11LocalInputWatch.hpp"
#include "Platform/Input/X11LocalKeyMonitor.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "Platform/Session/LinuxScreenLocker.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"
#include "RemoteHost/Curtain/PrivacyCurtainController.hpp"
#include "RemoteHost/Curtain/QtPrivacyCurtainDesktop.hpp"
#include "RemoteHost/Model/ControllerAwayMode.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

// Last: Xlib's macros (Status, None) would clash with names in the headers above.
#include <X11/Xlib.h>

namespace morlane::devtool {

namespace {

const char* phaseWord(HostAwayReadout::Phase phase) {
    switch (phase) {
    case HostAwayReadout::Phase::off: return "off";
    case HostAwayReadout::Phase::armed: return "armed";
    case HostAwayReadout::Phase::covered: return "covered";
    case HostAwayReadout::Phase::locking: return "locking";
    case HostAwayReadout::Phase::lockFailed: return "lockFailed";
    }
    return "off";
}

// The conditions of one line of the conditions file: the fields of AwayConditions by name.
AwayConditions conditionsFrom(const Json& j) {
    // Starts from the defaults for every line, so a field left out gets its default and not the
    // value of the line before. A value that is not a boolean throws, which away() reports as a
    // bad line.
    AwayConditions c;
    const auto flag = [&j](const char* name, bool fallback) { return j.contains(name) ? j[name].get<bool>() : fallback; };
    c.enabled = flag("enabled", c.enabled);
    c.sharingWanted = flag("sharingWanted", c.sharingWanted);
    c.sharingActive = flag("sharingActive", c.sharingActive);
    c.accessibility = flag("accessibility", c.accessibility);
    c.screenLocked = flag("screenLocked", c.screenLocked);
    c.phoneConnected = flag("phoneConnected", c.phoneConnected);
    c.safeMode = flag("safeMode", c.safeMode);
    c.recoveryRunning = flag("recoveryRunning", c.recoveryRunning);
    c.recoveryRecordReady = flag("recoveryRecordReady", c.recoveryRecordReady);
    return c;
}

// Stands in for the application around the controller: it hands out the conditions that away()
// last stored and prints every notice it gets. The controller asks for the conditions itself, so a
// change to them takes effect at the next refresh().
class PrintingHost final : public AwayModeHost {
public:
    PrintingHost(tools::EventPrinter& printer, std::function<HostAwayReadout()> readout)
        : printer_(printer), readout_(std::move(readout)) {}
    AwayConditions conditions;
    AwayConditions awayConditions() override { return conditions; }
    void awayStateChanged() override {
        // The notice carries no data, so the current readout is fetched from the controller each
        // time.
        const auto r = readout_();
        printer_.print("state", {{"phase", phaseWord(r.phase)},
                                 {"available", r.available},
                                 {"enabled", r.enabled},
                                 {"unavailable", r.unavailable ? Json(std::string(awayUnavailableReasonText(*r.unavailable)))
                                                               : Json(nullptr)}});
        // Runs after the line is printed, so that a "state" line comes before the "cover" line it
        // leads to.
        if (onChange) onChange();
    }
    std::function<void()> onChange;
    void awayWillRequestLock() override { printer_.print("willLock"); }
    void awayLog(const std::string& line) override { printer_.print("log", {{"line", line}}); }
    void awayLogError(const std::string& line) override { printer_.print("log", {{"line", line}, {"error", true}}); }

private:
    tools::EventPrinter& printer_;
    std::function<HostAwayReadout()> readout_;
};

// Passes lock requests to the real session locker, so a run can lock the screen, and prints each
// answer. "accepted" tells whether the request went through, not that the screen is locked;
// isLocked() answers that.
class PrintingLocker final : public HostScreenLocking {
public:
    explicit PrintingLocker(tools::EventPrinter& printer) : printer_(printer) { locker_.startWatch(); }
    bool requestLock() override {
        const bool sent = locker_.requestLock();
        printer_.print("lockRequest", {{"accepted", sent}});
        return sent;
    }
    bool isLocked() override { return locker_.isLocked(); }

private:
    tools::EventPrinter& printer_;
    LinuxScreenLocker locker_;
};

// Gives the controller the X11 input watch through the interface it expects. It uses the same
// process-wide ledger as the other watches in this command.
class WatchMonitor final : public AwayInputMonitoring {
public:
    WatchMonitor(const std::string& display, Executor& main) : watch_(display, OwnPostLedger::process(), main) {}
    bool isRunning() const override { return watch_.isRunning(); }
    void start(std::function<void()> onLocalInput) override {
        std::string error;
        watch_.start(std::move(onLocalInput), error);
    }
    void stop() override { watch_.stop(); }

private:
    X11LocalInputWatch watch_;
};

}  // namespace

int away(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool away",
        .summary = "Runs away mode's parts on a display: the local-input watch, posted input, the controller and the lock.",
        .options =
            {
                {"--display", ":N", "the X display (default $DISPLAY)"},
                {"--watch-input", "", "print one \"input\" line per local input, and the curtain key watch's presses"},
                {"--post-script", "FILE", "post the lines \"move X Y\", \"key KEYSYM\", \"click BUTTON\" through XTest"},
                {"--conditions", "FILE", "JSON lines of away conditions, applied one per 0.5 s to the controller"},
                {"--lock", "", "at start, end away mode as after a run that ended under the cover (locks)"},
                {"--run-record", "FILE", "the previous run's record: when it says the away cover was up, as --lock"},
                {"--cover", "", "raise away mode's cover over every monitor of the display while away mode wants it"},
            },
        .details = "Then reads lines \"quit\" (the user's), \"quit-session\" (logout, SIGTERM) and \"refresh\" until "
                   "standard input closes. Prints inputs, states, lock requests, log lines and quit replies as JSON lines. "
                   "Under MORLANE_LOCK_REFUSED=1 every lock request is refused.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // Set by --lock or by a run record that says the cover was up. A record without that field
    // counts as not covered.
    bool relaunched = parsed->has("--lock");
    if (const auto file = parsed->value("--run-record")) {
        std::ifstream in(*file);
        std::stringstream text;
        text << in.rdbuf();
        const auto record = watchdog::decodeRunRecord(text.str());
        // The stream is tested after the read, so a file that could not be opened ends here as
        // well.
        if (!in || !record) return line.failure(err, "not a run record: " + *file);
        relaunched = relaunched || record->awayCoverUp.value_or(false);
    }
    const bool cover = parsed->has("--cover");
    const std::string display = parsed->value("--display").value_or(qEnvironmentVariable("DISPLAY").toStdString());
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    // The cover's windows need the widgets on the display.
    if (cover) qputenv("DISPLAY", QByteArray::fromStdString(display));
    // Only the cover shows widgets, so only then is the full QApplication made. Without it the
    // process gets by with the core application.
    std::unique_ptr<QCoreApplication> app =
        cover ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QtMainExecutor main;
    tools::EventPrinter printer(out);

    // The whole file is parsed before a watch or the controller starts, so a bad line ends the
    // command before anything has happened on the display. Empty lines are skipped.
    std::vector<AwayConditions> script;
    if (const auto file = parsed->value("--conditions")) {
        std::ifstream in(*file);
        if (!in) return line.failure(err, "cannot read " + *file);
        std::string text;
        while (std::getline(in, text)) {
            if (text.empty()) continue;
            try {
                script.push_back(conditionsFrom(parseJson(text)));
            } catch (const std::exception&) {
                return line.failure(err, "not a JSON object of conditions: " + text);
            }
        }
    }

    std::unique_ptr<X11LocalInputWatch> watch;
    std::unique_ptr<X11LocalKeyMonitor> keys;
    if (parsed->has("--watch-input")) {
        watch = std::make_unique<X11LocalInputWatch>(display, OwnPostLedger::process(), main);
        keys = std::make_unique<X11LocalKeyMonitor>(display, OwnPostLedger::process());
        std::string error;
        if (!watch->start([&] { printer.print("input", {{"counted", watch->counted()}}); }, error))
            return line.failure(err, "local input watch: " + error);
        if (!keys->start([&](const X11KeyPress& press) {
                // Hands the key press over to the main executor, because the printer is used on
                // one thread. The press is copied, since the reference need not outlive the
                // callback.
                main.post([&printer, press] {
                    printer.print("key", {{"keycode", press.keycode}, {"injected", press.injected}});
                });
            }, error))
            return line.failure(err, "key watch: " + error);
    }

    std::shared_ptr<AwayModeController> controller;
    std::shared_ptr<PrintingHost> host;
    std::unique_ptr<QtPrivacyCurtainDesktop> coverDesktop;
    std::unique_ptr<PrivacyCurtainController> curtain;
    if (cover) {
        coverDesktop = std::make_unique<QtPrivacyCurtainDesktop>(display, OwnPostLedger::process());
        curtain = std::make_unique<PrivacyCurtainController>(main, *coverDesktop);
        // Away mode's cover is lifted by away mode only.
        curtain->escapeLiftEnabled = false;
        curtain->liftsOnScreenChange = false;
    }
    // Without a script and without a relaunch there is no controller; the input lines "refresh",
    // "quit" and "quit-session" are then answered with an "error" line.
    if (!script.empty() || relaunched) {
        AwayModeController::Dependencies d;
        d.locker = std::make_shared<PrintingLocker>(printer);
        // Fixed power and management answers keep the run from depending on the state of this
        // machine.
        d.power = [] { return HostPowerSnapshot{}; };
        d.isManaged = [] { return false; };
        d.inputMonitor = std::make_shared<WatchMonitor>(display, main);
        d.ticker = std::make_shared<ExecutorAwayTicker>(main);
        // Uses the ledger's clock, so the controller and the ledger of posted input measure time
        // alike.
        d.now = &OwnPostLedger::now;
        d.wallClock = [] { return std::chrono::system_clock::now(); };
        controller = AwayModeController::create(std::move(d));
        host = std::make_shared<PrintingHost>(printer, [&controller] { return controller->readout(false); });
        controller->setHost(host);
        if (curtain) {
            // The cover follows what away mode wants, as the host's curtain does.
            host->onChange = [&controller, &curtain, &printer] {
                if (!controller) return;
                const ControllerAwayMode away(controller);
                const bool wanted = away.coverUp();
                curtain->setStyle(away.phase() == HostAwayMode::Phase::lockFailed ? PrivacyCurtainStyle::awayLockFailed
                                                                                  : PrivacyCurtainStyle::away);
                if (wanted && curtain->phase() == PrivacyCurtainController::Phase::down) {
                    // The outcome arrives through the callback, so the "cover" line reports what
                    // the raise achieved and how many windows it made, not just that it was asked
                    // for.
                    curtain->raise({}, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                                   [&curtain, &printer](PrivacyCurtainController::RaiseResult result) {
                                       printer.print("cover", {{"up", result == PrivacyCurtainController::RaiseResult::raised},
                                                               {"result", std::string(raiseResultName(result))},
                                                               {"windows", curtain->windowIDs().size()}});
                                   });
                } else if (!wanted && curtain->phase() != PrivacyCurtainController::Phase::down) {
                    curtain->lift();
                    printer.print("cover", {{"up", false}});
                }
            };
        }
        // Comes after setHost() and onChange are in place, so that the lock request and the state
        // changes it causes are printed and reach the cover.
        if (relaunched) {
            printer.print("log", {{"line", "Locking after an unexpected exit while Away mode covered the screen"}});
            controller->end(AwayEndReason::relaunchedAfterExit);
        }
        // This first evaluation uses default conditions; the first line of the script follows half
        // a second later.
        controller->refresh();
    }
    std::size_t nextCondition = 0;
    QTimer conditionTimer;
    if (!script.empty()) {
        // One line per tick: with three lines they apply at about 0.5, 1.0 and 1.5 seconds, and
        // the fourth tick stops the timer. A script that is not empty guarantees that host and
        // controller exist.
        QObject::connect(&conditionTimer, &QTimer::timeout, [&] {
            if (nextCondition >= script.size()) return conditionTimer.stop();
            host->conditions = script[nextCondition++];
            controller->refresh();
        });
        conditionTimer.start(500);
    }

    // Printed once the requested watches are running and before any input is posted.
    printer.print("ready");
    // Declared outside the block so that the connection to the display stays open until the
    // command ends.
    std::unique_ptr<XTestPoster> poster;
    if (const auto file = parsed->value("--post-script")) {
        std::string error;
        poster = XTestPoster::open(display, error);
        if (!poster) return line.failure(err, "XTest: " + error);
        std::ifstream in(*file);
        if (!in) return line.failure(err, "cannot read " + *file);
        std::string text;
        // The whole script is posted before the event loop runs, so "key" lines, which wait in the
        // main executor, come out after the "posted" lines. An empty line posts and prints
        // nothing.
        while (std::getline(in, text)) {
            std::istringstream words(text);
            std::string verb;
            words >> verb;
            bool posted = true;
            if (verb == "move") {
                int x = 0, y = 0;
                words >> x >> y;
                poster->moveTo(x, y);
            } else if (verb == "key") {
                std::string keysym;
                words >> keysym;
                const KeySym sym = XStringToKeysym(keysym.c_str());
                // An unknown key name gives NoSymbol; the key is then not posted and the line is
                // reported with ok false.
                posted = sym != NoSymbol && poster->key(static_cast<std::uint32_t>(sym), {});
            } else if (verb == "click") {
                // "click" with no number posts button 1, as a press followed by a release.
                unsigned button = 1;
                words >> button;
                poster->button(button, true);
                poster->button(button, false);
            } else if (!verb.empty()) {
                posted = false;
            }
            // Sends the events to the X server before the "posted" line is printed.
            poster->flush();
            if (!verb.empty()) printer.print("posted", {{"line", text}, {"ok", posted}});
        }
    }

    // A blocking read would stop the event loop, so input is read only when the notifier says
    // there is some. The plain read() keeps bytes from hiding in a stream buffer that the notifier
    // cannot see.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // A closed input stays readable, so the notifier would fire again and again. Text left
            // without a line end is not run.
            input.setEnabled(false);
            printer.print("end");
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read may end inside a line or hold several: "refresh\nqu" runs refresh and keeps "qu"
        // until the rest arrives.
        for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
            const std::string text = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (text == "refresh" && controller) {
                controller->refresh();
            } else if ((text == "quit" || text == "quit-session") && controller) {
                const auto origin = text == "quit" ? AwayModeController::QuitOrigin::user : AwayModeController::QuitOrigin::session;
                // Asks the controller but does not end the process; the end of the input does
                // that. "waits" is the immediate answer, and the decision itself is printed as
                // "quitReply" when the controller calls back.
                const bool waits = controller->prepareForQuit([&printer](bool quit) { printer.print("quitReply", {{"quit", quit}}); },
                                                              origin);
                printer.print("quit", {{"waits", waits}});
            } else {
                printer.print("error", {{"line", text}});
            }
        }
    });
    const int result = QCoreApplication::exec();
    // The watches stop first, so that no new input arrives while the rest is taken down.
    if (keys) keys->stop();
    if (watch) watch->stop();
    // The handler refers to locals that are about to be destroyed, so a late state change must not
    // reach it. The lift that follows takes down a cover that is still up when the input ends.
    if (host) host->onChange = nullptr;
    if (curtain) curtain->lift();
    return result;
}

}  // namespace morlane::devtool
