#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace morlane {

// `morlane-devtool tags FILE [--hevc|--h264]`: splits an Annex-B stream into access units and
// prints one JSON line per unit with its frame tag, or an error when it carries no valid tag.
// The codec follows the file name (".hevc", ".h265" or ".265" mean HEVC) unless --hevc or
// --h264 says otherwise. `arguments` are the words after "tags". Returns the exit status: 0,
// 1 when the file cannot be read or holds no access unit, 2 for a usage error.
int runTagsCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace morlane
