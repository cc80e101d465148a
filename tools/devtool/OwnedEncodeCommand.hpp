#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <string>

namespace morlane::devtool {

// `encode --encoder owned`: the resilient owned encoder (owned session, frame tags, fallback)
// encoding a synthetic screen, one frame in flight, the Annex-B access units written in order.
struct OwnedEncodeRequest {
    std::string codec;  // "h264", "hevc" or "hevc444"
    int width = 0;
    int height = 0;
    int fps = 0;
    int kbps = 0;
    int frames = 0;
    std::set<int> keyAt;
    std::map<int, int> rateAt;
};

class OutputFile;

// Errors go to `err` as one line; a failed write stops the encoding. The caller checked that
// the size and rate fit the level.
int encodeOwned(const OwnedEncodeRequest& request, OutputFile& file, std::ostream& out, std::ostream& err);

}  // namespace morlane::devtool
