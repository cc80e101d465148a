#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace morlane::devtool {

// One subcommand: its arguments after the command words, standard input and output.
// Returns the process exit status.
using CommandFunction = int (*)(std::span<const std::string> arguments, std::istream& in, std::ostream& out,
                                std::ostream& err);

// Reads one JSON control packet per line and prints "valid <canonical packet>" or
// "invalid <reason>" for each.
int controlCheck(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Encodes a moving synthetic screen and writes the Annex-B stream (see EncodeCommand.cpp).
int encode(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Replays a trace of host load samples through the load monitor and prints each change of
// ladder rung, busy state or governor level (see LadderReplayCommand.cpp).
int ladderReplay(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Captures an X display through the host's capture controller (see CaptureCommand.cpp).
int capture(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// A headless development host over the session coordinator (see HostCommand.cpp).
int host(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace morlane::devtool
