#pragma once

namespace morlane {

// `morlane-devtool tags FILE [--hevc]`: splits an Annex-B stream into access units and prints
// one JSON line per unit with its frame tag, or an error when it carries no valid tag. The
// codec follows the file name (".hevc", ".h265" or ".265" mean HEVC) unless --hevc or --h264
// says otherwise.
int runTagsCommand(int argc, char** argv);

}  // namespace morlane
