#pragma once

#include <chrono>

#include "RemoteShared/Video/CodecProbe.hpp"

namespace morlane {

// The HEVC capability tests: decode the embedded test frame with the system's HEVC decoder,
// and encode one frame with the system's own encoder, under the configurations the session
// advertises (Main: profile 1, High tier, level 153; 4:4:4: the same with profile 4).
namespace HEVCProbeRuns {

bool decodeMain(const CodecProbeEnvironment& environment);
bool encodeMain(const CodecProbeEnvironment& environment);
bool decode444(const CodecProbeEnvironment& environment);
bool encode444(const CodecProbeEnvironment& environment);

}  // namespace HEVCProbeRuns

}  // namespace morlane
