#include "tools/devtool/DiagnosticsCommand.hpp"

#include <iostream>
#include <string>
#include <string_view>

#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

namespace morlane {

namespace {

constexpr std::size_t kLineLimit = 240;

void usage(std::ostream& err) {
    err << "usage: morlane-devtool diagnostics sanitize < text\n"
           "  Prints each line of standard input with addresses, identifiers, host names,\n"
           "  tokens and user folder names replaced, cut to 240 characters.\n";
}

}  // namespace

int runDiagnosticsCommand(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    if (argc != 2 || std::string_view(argv[1]) != "sanitize") {
        usage(err);
        return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
        out << DiagnosticsSanitizer::clean(line, kLineLimit) << '\n';
    }
    out.flush();
    return out ? 0 : 1;
}

int runDiagnosticsCommand(int argc, char** argv) {
    return runDiagnosticsCommand(argc, argv, std::cin, std::cout, std::cerr);
}

}  // namespace morlane
