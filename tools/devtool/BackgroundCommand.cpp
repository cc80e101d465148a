/*
 * Runs one status or switch request against an install's live background services and prints the
 * outcome as a single JSON event. The command checks its words, finds the install folder, builds
 * the services on the standard settings file and a hand-driven executor, then alternates service
 * calls with `settle`, which runs that executor until the services are no longer busy. The order
 * matters: the first statuses are awaited before a switch, and the switch before the refresh whose
 * states are printed. A wait that runs out of time ends the command with a failure and no JSON.
 */
#include <chrono>
#include <istream>
#include <thread>
#include <unistd.h>

#include "Foundation/JsonDefaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostBackgroundServices.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

const char* stateWord(HostBackgroundItemState state) {
    switch (state) {
        case HostBackgroundItemState::on: return "on";
        case HostBackgroundItemState::off: return "off";
        case HostBackgroundItemState::needsApproval: return "needsApproval";
        case HostBackgroundItemState::unavailable: return "unavailable";
    }
    // Reached only for a value outside the four cases above.
    return "unavailable";
}

// A key without a stored boolean gives JSON null, so a reader can tell "not set" from a stored
// false.
Json optionalBool(const Defaults& defaults, std::string_view key) {
    const auto value = defaults.boolValue(key);
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

int background(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool background",
        .summary = "Shows or switches the login item and the recovery agent of an install (JSON).",
        .options = {{"--bundle", "DIR", "the install folder (holding bin/ and share/morlane/); default: this program's"},
                    {"--setup-incomplete", "", "switch recovery as before the setup is complete"}},
        .operands = "status | login on|off | recovery on|off",
        .minOperands = 1,
        .maxOperands = 2,
        .details = "Runs the application's background services on the real back ends (the XDG autostart\n"
                   "folder, the user's service manager on the session bus) with the application's settings\n"
                   "($XDG_CONFIG_HOME/tavrel/Quillbox.json), waits for any unregistration, and prints\n"
                   "{login, recovery, installed, fingerprint, openAtLoginWanted, automaticRecoveryEnabled,\n"
                   "message}. The status is 0 also when a switch answers a message.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const auto& words = parsed->operands();
    const std::string& what = words[0];
    const bool isStatus = what == "status" && words.size() == 1;
    // The parser lets one or two words through, so the pairing is checked here: "login on" passes,
    // while "login", "login maybe" and "status on" all end in the usage error.
    const bool isSwitch = (what == "login" || what == "recovery") && words.size() == 2 && (words[1] == "on" || words[1] == "off");
    if (!isStatus && !isSwitch) return line.usageError(err, "expected status, login on|off or recovery on|off");

    std::optional<std::string> bundle = parsed->value("--bundle");
    if (!bundle) {
        if (const auto self = watchdog::process::executablePath(::getpid())) bundle = watchdog::WatchdogFiles::hostBundlePath(*self);
        if (!bundle) return line.usageError(err, "--bundle: this program lies in no install folder");
    }
    JsonDefaults defaults(JsonDefaults::standardFile());
    // Work posted to this executor runs only when `settle` drives it, so callbacks delivered
    // through it run on this thread.
    ManualExecutor main;
    auto services = SystemBackgroundServices::live(watchdog::WatchdogFiles::normalized(*bundle), defaults, main);
    std::optional<std::string> message;
    services->onFailure = [&message](const std::string& failure) { message = failure; };
    // One deadline covers all three waits: if the first takes 20 s, the other two share the
    // remaining 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The items' statuses, then the switch, are read and made off this thread: wait for each.
    const auto settle = [&] {
        // The executor runs before each look at `busy()`, so completions already queued are
        // handled first and an idle service returns without sleeping.
        for (main.runUntilIdle(); services->busy(); main.runUntilIdle()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    if (!settle()) return line.failure(err, "the system did not finish in 30 s");
    if (isSwitch) {
        const bool on = words[1] == "on";
        // The switch's own answer replaces any failure text from the first wait; a failure
        // reported during a later wait replaces it again.
        message = what == "login" ? services->setLoginItem(on) : services->setRecovery(on, !parsed->has("--setup-incomplete"));
    }
    if (!settle()) return line.failure(err, "the system did not finish in 30 s");
    services->refresh();
    if (!settle()) return line.failure(err, "the system did not finish in 30 s");
    tools::EventPrinter(out).print(
        "background", {{"login", stateWord(services->loginItemState())},
                       {"recovery", stateWord(services->recoveryState())},
                       {"installed", services->installed()},
                       {"fingerprint", services->helperFingerprint() ? Json(*services->helperFingerprint()) : Json(nullptr)},
                       {"openAtLoginWanted", optionalBool(defaults, "openAtLoginWanted")},
                       {"automaticRecoveryEnabled", optionalBool(defaults, "automaticRecoveryEnabled")},
                       {"message", message ? Json(*message) : Json(nullptr)}});
    return exitSuccess;
}

}  // namespace morlane::devtool
