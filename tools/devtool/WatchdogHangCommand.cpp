// `watchdog status` and `watchdog hang`: the application's side of the watchdog files, as the next
// launch would read them, and the real reporter, hang watchdog and hang handler around a main loop
// that stops answering.

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Paths.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/App/HostHangWatchdogThread.hpp"
#include "RemoteHost/App/HostRunRecordReporter.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

using watchdog::WatchdogFiles;

// The install this program belongs to: the nearest folder above it that holds
// share/morlane/Info.json (an install's prefix, or the build tree).
std::optional<std::string> ownBundle() {
    // The search starts from the running executable and not from the working directory, so the
    // answer doesn't depend on where the command is started.
    const auto exe = watchdog::process::executablePath(::getpid());
    if (!exe) return std::nullopt;
    // The loop stops at the root, which is its own parent, without testing it. For
    // /opt/app/bin/morlane-devtool it tries /opt/app/bin, then /opt/app, then /opt, and the first
    // hit wins.
    for (std::filesystem::path folder = std::filesystem::path(*exe).parent_path(); folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (WatchdogFiles::bundleIdentifier(folder.string())) return folder.string();
    }
    return std::nullopt;
}

// --folder DIR, else the folder of --bundle DIR or of this program's install; the problem otherwise.
std::optional<WatchdogFiles> chosenFolder(const ParsedArguments& parsed, std::string& problem) {
    // An explicit --folder wins even when --bundle is given too, and needs no install: no
    // identifier is looked up, so a scratch folder will do.
    if (const auto folder = parsed.value("--folder")) return WatchdogFiles{WatchdogFiles::normalized(*folder)};
    const auto bundle = parsed.value("--bundle") ? std::optional(WatchdogFiles::normalized(*parsed.value("--bundle")))
                                                 : ownBundle();
    // This can only be reached through ownBundle(), because a given --bundle always yields a
    // value; its own failure is the missing identifier below.
    if (!bundle) {
        problem = "no install found above this program; give --folder or --bundle";
        return std::nullopt;
    }
    const auto identifier = WatchdogFiles::bundleIdentifier(*bundle);
    if (!identifier) {
        problem = "no bundle identifier in " + *bundle + "/share/morlane/Info.json";
        return std::nullopt;
    }
    return WatchdogFiles::forBundle(paths::applicationSupport(), *identifier, *bundle);
}

// The overload of toJson is picked by the record's type, so one helper serves the run record, the
// hang note and the ledger.
template <class Record>
Json orNull(const std::optional<Record>& record) {
    return record ? watchdog::toJson(*record) : Json(nullptr);
}

// One line for a person: what the next launch would make of the previous run.
std::string summary(const HostLaunchAssessment& a, bool previousRecord, bool previousRunning) {
    std::string text;
    // The order of the tests matters: each branch relies on the ones before it having failed, so
    // exactly one opening phrase is chosen. The two notes after it are independent and can both
    // follow, as in "recovered from a crash; locks first (it ended under the away cover); safe
    // mode: stopped after repeated crashes".
    if (!previousRecord) {
        text = "no previous run recorded";
    } else if (previousRunning) {
        text = "the previous run is still running";
    } else if (a.recoveredFromUnexpectedExit) {
        text = "recovered from a " + a.previousExit.value_or("crash");
    } else {
        text = "the previous run ended normally or in another boot";
    }
    if (a.awayCoverWasUp) text += "; locks first (it ended under the away cover)";
    if (a.safeMode) text += "; safe mode: stopped after repeated crashes";
    return text;
}

int status(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool watchdog status",
        .summary = "Prints the watchdog folder, its files and the assessment the next launch would make.",
        .options = {{"--folder", "DIR", "the watchdog folder itself"},
                    {"--bundle", "DIR", "an install folder (default: the one holding this program)"}},
        .details = "One JSON line: folder, host, hang and ledger (each file decoded, null when missing or\n"
                   "unreadable), previousRunning, assessment {recoveredFromUnexpectedExit, previousExit,\n"
                   "safeMode, lockFirst} for a launch without --morlane-safe-mode, and summary.",
    });
    int result = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, result);
    if (!parsed) return result;
    std::string problem;
    const auto files = chosenFolder(*parsed, problem);
    if (!files) return line.failure(err, problem);
    const auto host = watchdog::store::readRunRecord(files->hostFile());
    const auto hang = watchdog::store::readHangNote(files->hangFile());
    const auto ledger = watchdog::store::readLedger(files->ledgerFile());
    // Without a host record the && stops early and the previous run counts as not running. The
    // path lookup is handed over as a function, so stillRunning() can ask about the process it
    // finds in the record.
    const bool running = host && HostRunRecordReporter::stillRunning(*host, ::getpid(), watchdog::process::executablePath);
    // Here assess() is called as a static function on values already read. No reporter is made, so
    // this command starts no heartbeat and marks no exit. The last argument, false, stands for a
    // launch without the safe-mode option.
    const HostLaunchAssessment a =
        HostRunRecordReporter::assess(host, running, ledger, hang, watchdog::process::bootSession(), false);
    Json assessment = {{"recoveredFromUnexpectedExit", a.recoveredFromUnexpectedExit},
                       {"previousExit", a.previousExit ? Json(*a.previousExit) : Json(nullptr)},
                       {"safeMode", a.safeMode},
                       {"lockFirst", a.awayCoverWasUp}};
    tools::EventPrinter(out).print("status", {{"folder", files->directory.string()},
                                              {"host", orNull(host)},
                                              {"hang", orNull(hang)},
                                              {"ledger", orNull(ledger)},
                                              {"previousRunning", running},
                                              {"assessment", assessment},
                                              {"summary", summary(a, host.has_value(), running)}});
    return exitSuccess;
}

int hang(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool watchdog hang",
        .summary = "Runs the run-record reporter, the hang watchdog and its handler, then blocks the main loop.",
        .options = {{"--curtain", "", "as with the privacy curtain up (4 s limit)"},
                    {"--recovery", "", "as with only automatic recovery on (12 s limit)"},
                    {"--none", "", "as with no reason to watch (never ends)"},
                    {"--block", "SECONDS", "how long the main loop stops answering, 0…3600", true},
                    {"--then", "SECONDS", "how long the loop runs on after the block, 0…3600 (default 1.5)"},
                    {"--away-cover", "", "the away cover is up: the handler locks the session first"},
                    {"--folder", "DIR", "the watchdog folder (default: the one of this program's install)"},
                    {"--bundle", "DIR", "an install folder whose watchdog folder to use"}},
        .details = "Prints {\"event\":\"started\"} with pid, launchID and folder, then blocks the main loop\n"
                   "0.2 s later. A hang ends the process with status 3 after writing hang.json; otherwise\n"
                   "it prints {\"event\":\"answered\"} when the block ends, runs on for --then, marks a clean\n"
                   "exit and exits 0.\n"
                   "MORLANE_DISABLE_HANG_WATCHDOG=1 keeps the watchdog's thread from starting.",
    });
    int result = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, result);
    if (!parsed) return result;
    // Each option given counts as 1, so none of them makes 0 and two of them make 2; both are
    // usage errors. The arguments are checked before any Qt object exists or any record is
    // written.
    const int reasons = int(parsed->has("--curtain")) + int(parsed->has("--recovery")) + int(parsed->has("--none"));
    if (reasons != 1) return line.usageError(err, "give exactly one of --curtain, --recovery and --none");
    const auto block = parseNumber(*parsed->value("--block"), 0, 3600);
    if (!block) return line.usageError(err, "--block: not a whole number of seconds in 0…3600");
    // This is in milliseconds. The default of 1.5 s can't be typed, since --then takes whole
    // seconds; 2 becomes 2000 and the largest, 3600, becomes 3600000, which fits an int.
    int after = 1500;
    if (const auto then = parsed->value("--then")) {
        const auto seconds = parseNumber(*then, 0, 3600);
        if (!seconds) return line.usageError(err, "--then: not a whole number of seconds in 0…3600");
        after = *seconds * 1000;
    }
    std::string problem;
    const auto files = chosenFolder(*parsed, problem);
    if (!files) return line.failure(err, problem);

    // Qt keeps using argc and argv for as long as the application object lives, so they are locals
    // declared before it. The name is a writable array and not a literal, and the command's own
    // options are kept from Qt.
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The executor is declared after the application, and so is destroyed before it.
    QtMainExecutor main;
    tools::EventPrinter printer(out);

    HostRunRecordReporter::Facts facts;
    facts.files = *files;
    facts.executablePath = watchdog::process::executablePath(::getpid()).value_or("");
    facts.bootSession = watchdog::process::bootSession();
    facts.pid = ::getpid();
    // Only the facts are moved; they hold a copy of the files, so files itself can still be used
    // for the messages below.
    const auto reporter = std::make_shared<HostRunRecordReporter>(main, Clock::system(), std::move(facts));
    // The away cover is the one setting whose failure ends the command. It is tried before the
    // hang watchdog exists, so a folder that can't be written is reported at once and not after
    // the block.
    if (parsed->has("--away-cover") && !reporter->setAwayCoverUp(true))
        return line.failure(err, "could not write " + files->hostFile().string());
    if (parsed->has("--curtain")) reporter->setCurtainUp(true);
    // The cover and curtain are set before this call, so the record already carries them when it
    // is persisted, and all of that precedes the start of the hang watchdog.
    reporter->persist();
    reporter->scheduleHeartbeat();
    const auto watchdog =
        std::make_shared<HostHangWatchdogThread>(main, std::chrono::milliseconds(500), reporter->hangHandler());
    // With --none all four flags are false, which is the case without a reason to watch; the block
    // then simply runs out.
    watchdog->setFlags({parsed->has("--curtain"), parsed->has("--recovery"), false, false});
    watchdog->start();
    // Printed before the loop starts, so a caller knows the pid and folder before anything blocks.
    // "watching" is false when the thread was kept from starting.
    printer.print("started", {{"pid", ::getpid()},
                              {"launchID", reporter->record().launchID},
                              {"folder", files->directory.string()},
                              {"watching", watchdog->started()}});

    const int seconds = *block;
    // The captures are references to locals of this function. They stay valid because exec() runs
    // below in the same function and both timers fire inside it. The 200 ms let the loop turn
    // normally before it is blocked.
    QTimer::singleShot(200, [&] {
        // Sleeping on the main thread is the hang itself: no timer or posted task can run until it
        // ends. If the hang handler ends the process meanwhile, the "answered" line is never
        // printed.
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        printer.print("answered", {{"blocked", seconds}});
        // Time for the late probe to answer (and for measurements), then an orderly end.
        QTimer::singleShot(after, [&] {
            // The clean exit is marked before the loop is told to stop, so the next launch doesn't
            // take this run for a crash.
            reporter->markCleanExit();
            QCoreApplication::exit(0);
        });
    });
    return QCoreApplication::exec();
}

}  // namespace

// Named for the command table; the inner function carries the short name. Neither this command nor
// the next reads standard input.
int watchdogStatus(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return status(arguments, out, err);
}

int watchdogHang(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return hang(arguments, out, err);
}

}  // namespace morlane::devtool
