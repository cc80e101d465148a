/*
 * Passes text through the diagnostics sanitizer one line at a time for the `sanitize` subcommand.
 * The overload that takes streams does the work, and the other binds it to the process's own. Help
 * and usage faults return before any input is read; after that each line is cleaned and written
 * before the next is fetched.
 */
#include "tools/devtool/DiagnosticsCommand.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"
#include "tools/devtool/CommandLine.hpp"

namespace morlane {

namespace {

constexpr std::size_t kLineLimit = 240;

const devtool::CommandLine& commandLine() {
    static const devtool::CommandLine line({
        .command = "morlane-devtool diagnostics sanitize",
        .summary = "Prints each line of standard input with addresses, identifiers, host names, tokens and\n"
                   "  user folder names replaced, cut to 240 characters.",
    });
    return line;
}

}  // namespace

int runDiagnosticsCommand(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    const devtool::CommandLine& line = commandLine();
    // With argc 0 both ends are argv, which gives an empty list; otherwise the command word is
    // skipped.
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    if (words.empty()) return line.usageError(err, "missing subcommand sanitize");
    if (devtool::isHelpWord(words.front())) {
        line.printUsage(out);
        return devtool::exitSuccess;
    }
    if (words.front() != "sanitize") return line.usageError(err, "unknown subcommand " + words.front());
    int status = devtool::exitSuccess;
    if (!line.parse(std::span(words).subspan(1), out, err, status)) return status;
    std::string text;
    while (std::getline(in, text)) {
        out << DiagnosticsSanitizer::clean(text, kLineLimit) << '\n';
    }
    // Buffered text may fail only when flushed, and the stream's error state is sticky, so one
    // test here covers the writes above too.
    out.flush();
    if (!out) return line.failure(err, std::string("cannot write the output: ") + std::strerror(errno));
    return devtool::exitSuccess;
}

int runDiagnosticsCommand(int argc, char** argv) {
    return runDiagnosticsCommand(argc, argv, std::cin, std::cout, std::cerr);
}

}  // namespace morlane
