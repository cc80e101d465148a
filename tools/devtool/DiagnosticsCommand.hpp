#pragma once

#include <iosfwd>

namespace morlane {

// `morlane-devtool diagnostics sanitize`: reads text on standard input and prints each line
// as the diagnostics sanitizer leaves it (one line in, one line out, cut to 240 characters
// like an event message or a report row).
//
// argv[0] is the command word ("diagnostics"); argv[1] the subcommand. Returns the exit
// status: 0 on success, 2 for a usage error.
int runDiagnosticsCommand(int argc, char** argv);
int runDiagnosticsCommand(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace morlane
