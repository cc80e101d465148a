#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morlane::testing {

// Runs a shell command: its standard output, and in `status` its exit status (-1 when it did not
// exit normally, or could not start).
std::string runCommand(const std::string& command, int* status = nullptr);

// The standard output of a shell command that exits with status 0; nullopt otherwise.
std::optional<std::string> commandOutput(const std::string& command);

// ffprobe's view of a raw video stream (`format` h264 or hevc) read at `fps`: the kbit of the
// packets of each whole or partial second, in order, and how many packets each second holds.
struct PacketSeconds {
    std::vector<double> kbit;
    std::vector<int> packets;
};
PacketSeconds packetSeconds(const std::string& path, const std::string& format, int fps);

}  // namespace morlane::testing
