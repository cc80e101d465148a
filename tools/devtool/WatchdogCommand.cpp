/*
 * Puts the watchdog helper's own readings and judgement on the command line, so that they can be
 * looked at or tested without a running helper. Each command hands its arguments to a CommandLine
 * and returns the status that parse() set when there is nothing more to do; results go out as JSON
 * lines. Two of the commands print a single line and end. The third reads a line at a time, turns
 * it into an observation and a ledger, asks the policy and prints the decision with the ledger as
 * it stands after the call. No state passes from one input line to the next, so a caller who plays
 * through a sequence must feed each printed ledger back in.
 */
#include <istream>
#include <unistd.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Paths.hpp"
#include "RemoteWatchdog/Shared/WatchdogPolicy.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

using watchdog::WatchdogDecision;

// An absent value becomes a JSON null instead of a missing key, so a reader finds the same keys on
// every line.
Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The switch has no default label, so a compiler that checks enum switches can point out an action
// added later. The return after it only serves a value outside the listed ones.
const char* actionWord(WatchdogDecision::Action action) {
    switch (action) {
        case WatchdogDecision::Action::killHungHost: return "killHungHost";
        case WatchdogDecision::Action::relaunch: return "relaunch";
        case WatchdogDecision::Action::relaunchInSafeMode: return "relaunchInSafeMode";
        case WatchdogDecision::Action::stayStopped: return "stayStopped";
        case WatchdogDecision::Action::nothing: return "nothing";
    }
    return "nothing";
}

Json decisionJson(const WatchdogDecision& d) {
    Json j = {{"action", actionWord(d.action)}};
    // The pid means something only when a process is to be killed, and the exit kind only for the
    // relaunching and staying-stopped decisions. A "nothing" decision therefore prints as
    // {"action": "nothing"} alone.
    if (d.action == WatchdogDecision::Action::killHungHost) j["pid"] = d.pid;
    if (d.action != WatchdogDecision::Action::killHungHost && d.action != WatchdogDecision::Action::nothing)
        j["kind"] = std::string(watchdog::exitKindWord(d.kind));
    return j;
}

bool flag(const Json& o, const char* key) {
    if (!o.contains(key)) return false;
    // A null is an error here, as is 0 or "true"; only leaving the key out means false. The
    // record, the ledger and hangNoteLaunchID differ, as null counts as absent for them.
    if (!o[key].is_boolean()) throw std::runtime_error(std::string(key) + ": not true or false");
    return o[key].get<bool>();
}

// Both failures are thrown with the key in front, so the error line that decide() prints names the
// field, as in "uptime: wrong type", and not just the JSON library's own message.
template <class T>
T required(const Json& o, const char* key) {
    if (!o.contains(key)) throw std::runtime_error(std::string(key) + ": missing");
    try {
        return o[key].get<T>();
    } catch (const std::exception&) {
        throw std::runtime_error(std::string(key) + ": wrong type");
    }
}

// One input line: {"observation": {...}, "ledger": {...}}; the ledger is the watchdog.json form
// (absent: a fresh one), the observation's record the host.json form (absent or null: none).
std::pair<watchdog::WatchdogObservation, watchdog::WatchdogLedger> readDecideLine(const Json& line) {
    // The line must be known to be an object before it is indexed; an array or a bare number ends
    // here with the same message as a missing observation.
    if (!line.is_object() || !line.contains("observation") || !line["observation"].is_object())
        throw std::runtime_error("observation: missing");
    const Json& o = line["observation"];
    watchdog::WatchdogObservation observation;
    if (o.contains("record") && !o["record"].is_null()) {
        // The decoder takes text, so the parsed part is written out again for it. A record that is
        // present but can't be decoded is an error, never treated as no record, since that would
        // change the judgement unnoticed.
        observation.record = watchdog::decodeRunRecord(o["record"].dump());
        if (!observation.record) throw std::runtime_error("record: not a host run record");
    }
    observation.ownedBundlePath = required<std::string>(o, "ownedBundlePath");
    observation.bootSession = required<std::string>(o, "bootSession");
    // Two different errors are possible: a value that is no string gives "now: wrong type", a
    // string that can't be read as a date gives "now: not a date".
    const auto now = watchdog::parseDate(required<std::string>(o, "now"));
    if (!now) throw std::runtime_error("now: not a date");
    observation.now = *now;
    observation.uptime = required<double>(o, "uptime");
    observation.recordProcessAlive = flag(o, "recordProcessAlive");
    observation.recordProcessTraced = flag(o, "recordProcessTraced");
    observation.otherInstanceRunning = flag(o, "otherInstanceRunning");
    observation.shuttingDown = flag(o, "shuttingDown");
    observation.hangKillIssued = flag(o, "hangKillIssued");
    // Null and absent both leave the launch ID unset; any other value that is not a string is an
    // error.
    if (o.contains("hangNoteLaunchID") && !o["hangNoteLaunchID"].is_null())
        observation.hangNoteLaunchID = required<std::string>(o, "hangNoteLaunchID");
    watchdog::WatchdogLedger ledger;
    if (line.contains("ledger") && !line["ledger"].is_null()) {
        auto decoded = watchdog::decodeLedger(line["ledger"].dump());
        if (!decoded) throw std::runtime_error("ledger: not a watchdog ledger");
        ledger = *decoded;
    }
    return {observation, ledger};
}

int facts(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool watchdog facts",
        .summary = "Prints what the watchdog helper reads about a process and this boot, as one JSON line.",
        .options = {{"--pid", "N", "the process (default: this command's own)"}},
        .details = "Fields: pid, executablePath (\" (deleted)\" removed; null for an ended process or one this\n"
                   "user may not inspect), traced, bootSession and uptime (seconds of the monotonic clock).",
    });
    int status = exitSuccess;
    // When parse() returns nothing the command is already over, and status holds what to exit
    // with. The same pattern opens each command here.
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    pid_t pid = ::getpid();
    if (const auto text = parsed->value("--pid")) {
        // Numbers outside 1 to 4194304 (1 << 22) are refused, so 0 and negative numbers never
        // reach the process calls below.
        const auto number = parseNumber(*text, 1, 1 << 22);
        if (!number) return line.usageError(err, "--pid: not a process number");
        pid = *number;
    }
    // The values are read one after another and are no single snapshot: a process can end between
    // the reading of its path and the traced check.
    tools::EventPrinter(out).print("facts", {{"pid", pid},
                                             {"executablePath", nullable(watchdog::process::executablePath(pid))},
                                             {"traced", watchdog::process::isTraced(pid)},
                                             {"bootSession", watchdog::process::bootSession()},
                                             {"uptime", watchdog::uptimeSeconds(Clock::system())}});
    return exitSuccess;
}

int folder(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool watchdog folder",
        .summary = "Prints the folder where an install's host and watchdog helper keep their files.",
        .options = {{"--bundle", "DIR", "the install folder (holding bin/ and share/morlane/Info.json)", true}},
        .details = "Fields: bundlePath (normalized), identifier, folder, host, hang and ledger. The folder lies\n"
                   "under $XDG_DATA_HOME (default ~/.local/share).",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // The value is dereferenced without a check, so --bundle has to stay an option that parse()
    // insists on. Normalizing comes first so that the identifier, the derived folder and the
    // printed bundlePath all start from one spelling of the path.
    const std::string bundle = watchdog::WatchdogFiles::normalized(*parsed->value("--bundle"));
    const auto identifier = watchdog::WatchdogFiles::bundleIdentifier(bundle);
    if (!identifier) return line.failure(err, "no bundle identifier in " + bundle + "/share/morlane/Info.json");
    const auto files = watchdog::WatchdogFiles::forBundle(paths::applicationSupport(), *identifier, bundle);
    tools::EventPrinter(out).print("folder", {{"bundlePath", bundle},
                                              {"identifier", *identifier},
                                              {"folder", files.directory.string()},
                                              {"host", files.hostFile().string()},
                                              {"hang", files.hangFile().string()},
                                              {"ledger", files.ledgerFile().string()}});
    return exitSuccess;
}

int decide(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool watchdog decide",
        .summary = "Runs the watchdog helper's judgement on observations read as JSON lines.",
        .details = "Each line: {\"observation\": {...}, \"ledger\": {...}}. The observation has ownedBundlePath,\n"
                   "bootSession, now (a date), uptime (seconds), the record (host.json's form; absent: none)\n"
                   "and the flags recordProcessAlive, recordProcessTraced, otherInstanceRunning, shuttingDown\n"
                   "and hangKillIssued (absent: false), and hangNoteLaunchID. The ledger has watchdog.json's\n"
                   "form (absent: a fresh one). Prints {\"decision\": {action, pid, kind}, \"ledger\": {...}}\n"
                   "for each line, or an error line; the status is 1 after any error.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    tools::EventPrinter printer(out);
    const watchdog::WatchdogPolicy policy;
    std::string text;
    while (std::getline(in, text)) {
        // Blank lines are skipped without output, including the lone carriage return that a CRLF
        // file leaves behind, so output lines may be fewer than input lines.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            // The pair is unpacked into fresh variables for each line. The ledger is not const,
            // and it is printed after decide() has had it, so the output shows any change the
            // policy made.
            auto [observation, ledger] = readDecideLine(parseJson(text));
            const WatchdogDecision decision = policy.decide(observation, ledger);
            printer.print("decision", {{"decision", decisionJson(decision)}, {"ledger", watchdog::toJson(ledger)}});
        } catch (const std::exception& e) {
            printer.print("error", {{"message", e.what()}});
            // A bad line gets its error line and the loop goes on; the status stays at failure
            // even when later lines succeed.
            status = exitFailure;
        }
    }
    return status;
}

}  // namespace

// The command table calls every command with the same four parameters. This wrapper and the next
// leave the input stream unnamed because their commands read nothing from it.
int watchdogFacts(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return facts(arguments, out, err);
}

int watchdogFolder(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return folder(arguments, out, err);
}

int watchdogDecide(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    return decide(arguments, in, out, err);
}

}  // namespace morlane::devtool
