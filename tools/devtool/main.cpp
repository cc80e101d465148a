// morlane-devtool: developer commands. Add a subcommand by declaring its function in
// DevtoolCommands.hpp, implementing it in its own *Command.cpp and adding one row below.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/DiagnosticsCommand.hpp"
#include "tools/devtool/PairingCommand.hpp"
#include "tools/devtool/TagsCommand.hpp"

namespace {

struct Command {
    std::vector<std::string_view> words;
    std::string_view summary;
    morlane::devtool::CommandFunction run;
};

// Runs a command that takes a C argument vector whose first word is the command word.
template <class Run>
int withArgv(std::string_view word, std::span<const std::string> arguments, Run run) {
    std::vector<std::string> words{std::string(word)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return run(static_cast<int>(words.size()), argv.data());
}

int diagnostics(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    return withArgv("diagnostics", arguments, [&](int argc, char** argv) {
        return morlane::runDiagnosticsCommand(argc, argv, in, out, err);
    });
}

int pairing(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    return withArgv("pairing", arguments,
                    [&](int argc, char** argv) { return morlane::runPairingCommand(argc, argv, out, err); });
}

// Standard streams only: the tag reader prints to standard output itself.
int tags(std::span<const std::string> arguments, std::istream&, std::ostream&, std::ostream&) {
    return withArgv("tags", arguments, [](int argc, char** argv) { return morlane::runTagsCommand(argc, argv); });
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {{"control", "check"}, "validate JSON control packets, one per line on standard input",
         morlane::devtool::controlCheck},
        {{"diagnostics"}, "diagnostics sanitize: sanitize text, one line in, one line out", diagnostics},
        {{"pairing"}, "pairing new --server URL --name NAME [--keychain memory|file|secret]: print a new pairing code",
         pairing},
        {{"tags"}, "tags FILE: print the frame tag of every access unit of an Annex-B stream as JSON lines", tags},
        {{"encode"}, "encode a moving synthetic screen to an Annex-B H.264 or HEVC file", morlane::devtool::encode},
        {{"ladder", "replay"}, "ladder replay FILE.jsonl: replay host load samples, print each ladder, busy and governor change",
         morlane::devtool::ladderReplay},
        {{"capture"}, "capture an X display, window or application to a raw file, one JSON line per frame",
         morlane::devtool::capture},
        {{"host"}, "host --relay URL [--lan] [--display :N] [--codec h264|hevc]: a headless development host (JSON lines)",
         morlane::devtool::host},
    };
    return table;
}

void usage(std::ostream& out) {
    out << "usage: morlane-devtool <command> [arguments]\n\ncommands:\n";
    for (const auto& command : commands()) {
        std::string name;
        for (auto word : command.words) {
            if (!name.empty()) name += ' ';
            name += word;
        }
        out << "  " << name << "\t" << command.summary << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& command : commands()) {
        if (args.size() < command.words.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < command.words.size(); ++i) {
            if (args[i] != command.words[i]) {
                match = false;
                break;
            }
        }
        if (!match) continue;
        std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(command.words.size()), args.end());
        return command.run(rest, std::cin, std::cout, std::cerr);
    }
    usage(std::cerr);
    return 2;
}
