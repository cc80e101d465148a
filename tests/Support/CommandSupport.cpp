/*
 * Runs shell commands through popen and collects their standard output; commandOutput() builds on
 * runCommand() and drops the output of a command that fails.
 */
#include "Support/CommandSupport.hpp"

#include <cstdio>

#include <sys/wait.h>

namespace morlane::testing {

std::string runCommand(const std::string& command, int* status) {
    std::string out;
    if (status) *status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    // pclose returns a wait status, not an exit code: `exit 3` gives 3 here, while death by a
    // signal gives -1.
    if (status) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::optional<std::string> commandOutput(const std::string& command) {
    int status = -1;
    std::string out = runCommand(command, &status);
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace morlane::testing
