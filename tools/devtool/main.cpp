// morlane-devtool: developer commands. Add a subcommand by declaring its function in
// DevtoolCommands.hpp, implementing it in its own *Command.cpp (its options through
// CommandLine.hpp) and adding one row below.

#include <algorithm>
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Heap.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/DiagnosticsCommand.hpp"
#include "tools/devtool/PairingCommand.hpp"
#include "tools/devtool/TagsCommand.hpp"

namespace {

using morlane::devtool::exitSuccess;
using morlane::devtool::exitUsage;

// One row of the command table. All the words must match the first arguments in order, and run
// gets only what follows them. The views must point at text that lives as long as the table, as
// string literals do.
struct Command {
    std::vector<std::string_view> words;
    std::string_view summary;
    morlane::devtool::CommandFunction run;
};

// Runs a command that takes a C argument vector whose first word is the command word.
template <class Run>
int withArgv(std::string_view word, std::span<const std::string> arguments, Run run) {
    // The words are copied because a C argument vector needs writable, null-terminated text, which
    // the caller's const strings don't offer. For the word "pairing" and the argument "new" the
    // result is argc 2 and argv {"pairing", "new", null}.
    std::vector<std::string> words{std::string(word)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once words is complete. Adding a string later could move the others
    // and leave the earlier pointers dangling.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The count comes from words and so leaves out the closing null. The vectors die when this
    // returns, so run must not keep the pointers.
    return run(static_cast<int>(words.size()), argv.data());
}

// Unlike the pairing command, this one also needs the input stream, so it passes on all four.
int diagnostics(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    return withArgv("diagnostics", arguments, [&](int argc, char** argv) {
        return morlane::runDiagnosticsCommand(argc, argv, in, out, err);
    });
}

int pairing(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return withArgv("pairing", arguments,
                    [&](int argc, char** argv) { return morlane::runPairingCommand(argc, argv, out, err); });
}

// This command takes the span as it is, without the command word in front, so no argument vector
// is built.
int tags(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return morlane::runTagsCommand(arguments, out, err);
}

// The table is built on the first call and lives until the program ends, so references and
// pointers to its rows stay valid. The order of the rows is the order of the help listing. It also
// decides matches: main() runs the first row whose words all match, so a one-word row placed
// before a longer one with the same first word would take its calls.
const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {{"control", "check"}, "validate JSON control packets, one per line on standard input",
         morlane::devtool::controlCheck},
        {{"diagnostics"}, "diagnostics sanitize: sanitize text, one line in, one line out", diagnostics},
        {{"pairing"}, "pairing new: create a pairing and print its code", pairing},
        {{"tags"}, "print the frame tag of every access unit of an Annex-B stream as JSON lines", tags},
        {{"encode"}, "encode a moving synthetic screen to an Annex-B H.264 or HEVC file", morlane::devtool::encode},
        {{"ladder", "replay"}, "replay host load samples, print each ladder, busy and governor change",
         morlane::devtool::ladderReplay},
        {{"capture"}, "capture an X display, window or application to a raw file, one JSON line per frame",
         morlane::devtool::capture},
        {{"input"}, "input --display :N [--scope display|window:ID]: post control actions (JSON lines) on an X display",
         morlane::devtool::input},
        {{"media", "host"}, "one host media session: signals as JSON lines on standard output and input",
         morlane::devtool::mediaHost},
        {{"media", "guest"}, "one guest's video-only peer: signals as JSON lines on standard output and input",
         morlane::devtool::mediaGuest},
        {{"guest", "panel"}, "guest panel [--origin ORIGIN] [--room ROOM]: the guest viewing panel over a guest controller (JSON lines)",
         morlane::devtool::guestPanel},
        {{"host"}, "host --relay URL [--lan] [--display :N] [--codec h264|hevc]: a headless development host (JSON lines)",
         morlane::devtool::host},
        {{"kit"}, "kit --out DIR [--scale 1|2] [--window]: render every control of the visual kit to PNG files",
         morlane::devtool::kit},
        {{"popover"}, "popover --state FILE (--out PNG | --window) [--now ISO] [--scale 1|2] [--then FILE@S]...: the menu-bar popover",
         morlane::devtool::popover},
        {{"agent-bridge"}, "agent-bridge --folder DIR [--answer WORD]: the coding-agent bridge alone, alerts as JSON lines",
         morlane::devtool::agentBridge},
        {{"power"}, "power [--power-root DIR] [--hold LIST] [--wake-display]: hold keep-awake assertions (JSON lines)",
         morlane::devtool::power},
        {{"ui"}, "ui --window setup|consent --state FILE [--display :N] [--step-ms N]: the real window against snapshots",
         morlane::devtool::ui},
        {{"permissions"}, "permissions [--display :N]: each permission fact with its status and reason",
         morlane::devtool::permissions},
        {{"couch"}, "couch panel|facts [--display :N]: the couch panel once, or the login session and displays (JSON)",
         morlane::devtool::couch},
        {{"away"}, "away --display :N [--watch-input] [--post-script FILE] [--conditions FILE.jsonl] [--lock] (JSON lines)",
         morlane::devtool::away},
        {{"browser", "mark"}, "browser mark --in FILE --size WxH --format bgra|nv12 --out FILE: mark a frame, print its token",
         morlane::devtool::browserMark},
        {{"qr"}, "qr --text TEXT --out FILE: write the QR symbol of a text as a PNG", morlane::devtool::qr},
        {{"icon"}, "icon --side PIXELS --out FILE: write the application's icon as a PNG", morlane::devtool::icon},
        {{"bigtext"}, "bigtext --display :N [--monitor NAME]: big text's modes, steps, switch and windows (stdin lines)",
         morlane::devtool::bigText},
        {{"art"}, "art --scene strip|rail --out FILE [--layers P] [--dots F] [--window]: draw the halftone art",
         morlane::devtool::art},
        {{"vitals"}, "vitals [--every S] [--power-root DIR] [--proc-root DIR]: the vitals record, one JSON line each",
         morlane::devtool::vitals},
        {{"rules", "popover"}, "rules popover [--now ISO]: what the popover shows for each snapshot (JSON lines)",
         morlane::devtool::rulesPopover},
        {{"rules", "setup"}, "rules setup: the setup checks and pages for each snapshot (JSON lines)",
         morlane::devtool::rulesSetup},
        {{"rules", "mark"}, "rules mark --from T --to T --step S [--live-since T] [--tap T]...: tray mark frames",
         morlane::devtool::rulesMark},
        {{"rules", "readout"}, "rules readout LINE: the live readout of a session diagnostic line (JSON)",
         morlane::devtool::rulesReadout},
        {{"wake"}, "wake send --interface IF --mac MAC | register --target-host ID --mac MAC --interface IF | list | remove ID: "
         "wake packet, registered targets",
         morlane::devtool::wake},
        {{"background"}, "background status|login on|off|recovery on|off: the login item and recovery agent (JSON)",
         morlane::devtool::background},
        {{"update", "check"}, "update check --info FILE: the application's check for updates (JSON)",
         morlane::devtool::update},
        {{"watchdog", "facts"}, "watchdog facts [--pid N]: what the watchdog helper reads about a process (JSON)",
         morlane::devtool::watchdogFacts},
        {{"watchdog", "folder"}, "watchdog folder --bundle DIR: where an install's host and helper keep their files",
         morlane::devtool::watchdogFolder},
        {{"watchdog", "decide"}, "watchdog decide: the helper's judgement of {observation, ledger} JSON lines",
         morlane::devtool::watchdogDecide},
        {{"watchdog", "status"}, "watchdog status [--folder DIR]: the watchdog files and what the next launch makes of them",
         morlane::devtool::watchdogStatus},
        {{"watchdog", "hang"},
         "watchdog hang --curtain|--recovery|--none --block SECONDS [--away-cover] [--folder DIR]: a hang, handled",
         morlane::devtool::watchdogHang},
    };
    return table;
}

// Gives the name as it is typed, with single spaces: {"watchdog", "hang"} becomes "watchdog hang".
// It serves the listing and the prefix of an error message.
std::string nameOf(const Command& command) {
    std::string name;
    for (auto word : command.words) {
        if (!name.empty()) name += ' ';
        name += word;
    }
    return name;
}

// The rows of the commands whose first word is `first` (all commands when empty), aligned.
void listCommands(std::ostream& out, std::string_view first = {}) {
    // The width is taken over all commands even when only one group is listed, so the column
    // stands in the same place in both listings. The longest names, such as "watchdog folder",
    // have 15 characters, so "qr" gets 13 spaces of padding before the gap of two.
    std::size_t width = 0;
    for (const auto& command : commands()) width = std::max(width, nameOf(command).size());
    for (const auto& command : commands()) {
        if (!first.empty() && command.words.front() != first) continue;
        std::string name = nameOf(command);
        // This can only lengthen the name, because width is the maximum over the same names.
        name.resize(width, ' ');
        out << "  " << name << "  " << command.summary << "\n";
    }
}

// The stream is a parameter because requested help belongs on standard output, while the same text
// after a mistake goes to standard error.
void usage(std::ostream& out) {
    out << "usage: morlane-devtool <command> [arguments]\n"
           "       morlane-devtool <command> --help\n\ncommands:\n";
    listCommands(out);
}

// Returns the usage status so that a caller can print the problem and leave in one statement.
int usageError(std::string_view problem) {
    std::cerr << "morlane-devtool: " << problem << "\n";
    usage(std::cerr);
    return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // The host and the media commands run as long as the products do, with their heap.
    morlane::tuneHeapForLongRuns();
    // The program's name is dropped, so args[0] is the first command word. The vector lives until
    // main() returns, which the span given to a command relies on.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("missing command");
    // Tested before the table, so a help word in first place always gives the full listing. After
    // a complete command name it is an argument like any other and goes to that command.
    if (morlane::devtool::isHelpWord(args.front())) {
        usage(std::cout);
        // Output may still sit in the stream's buffer, so a failed write, as on a full disk, shows
        // in the stream's state only after the flush.
        std::cout.flush();
        return std::cout ? exitSuccess : morlane::devtool::exitFailure;
    }
    // Stays null only when no row begins with the first argument, which tells a wrong command from
    // an incomplete one after the loop.
    const Command* partial = nullptr;  // a command whose first word matched
    for (const auto& command : commands()) {
        if (args.front() != command.words.front()) continue;
        partial = &command;
        // The length is checked first because std::equal reads as many arguments as the row has
        // words. For "watchdog" alone, 1 is less than 2, so the row is passed over but partial is
        // already set.
        if (args.size() < command.words.size()) continue;
        if (!std::equal(command.words.begin(), command.words.end(), args.begin())) continue;
        // For "watchdog facts --pid 5" the command gets {"--pid", "5"}.
        const std::span<const std::string> rest = std::span(args).subspan(command.words.size());
        try {
            // The command's return value becomes the exit status of the program, and no later row
            // is tried.
            return command.run(rest, std::cin, std::cout, std::cerr);
        } catch (const std::exception& error) {
            // A command reports its own errors; this is the last word on one it did not expect.
            std::cerr << "morlane-devtool " << nameOf(command) << ": " << error.what() << "\n";
            return morlane::devtool::exitFailure;
        }
    }
    // A one-word row whose word matches has already returned above, so from here on the first word
    // belongs only to commands of several words.
    if (!partial) return usageError("unknown command " + args.front());
    // The first word of a command of several words, alone or with another word.
    if (args.size() > 1 && morlane::devtool::isHelpWord(args[1])) {
        // Reached by "watchdog --help", for example. It lists just the rows of that group.
        std::cout << "usage: morlane-devtool " << args[0] << " <command> [arguments]\n\ncommands:\n";
        listCommands(std::cout, args[0]);
        return exitSuccess;
    }
    // "watchdog foo" gives "unknown command watchdog foo"; "watchdog" alone gives "missing
    // subcommand after watchdog". Both print the full listing after it.
    return usageError(args.size() > 1 ? "unknown command " + args[0] + " " + args[1] : "missing subcommand after " + args[0]);
}
