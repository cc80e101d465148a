#include "Support/CommandSupport.hpp"

#include <cstdio>
#include <sstream>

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
    if (status) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::optional<std::string> commandOutput(const std::string& command) {
    int status = -1;
    std::string out = runCommand(command, &status);
    if (status != 0) return std::nullopt;
    return out;
}

PacketSeconds packetSeconds(const std::string& path, const std::string& format, int fps) {
    // A raw stream has no time stamps: ffprobe numbers its packets, one picture each, and the
    // frame rate places them in seconds.
    const std::string sizes = runCommand("ffprobe -v error -f " + format + " -i '" + path +
                                         "' -show_entries packet=size -of csv=p=0");
    PacketSeconds seconds;
    std::istringstream lines(sizes);
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
        if (line.empty()) continue;
        const auto second = static_cast<std::size_t>(n / fps);
        if (seconds.kbit.size() <= second) {
            seconds.kbit.resize(second + 1, 0);
            seconds.packets.resize(second + 1, 0);
        }
        seconds.kbit[second] += std::stod(line) * 8 / 1000;
        ++seconds.packets[second];
    }
    return seconds;
}

}  // namespace morlane::testing
