#pragma once

// Runs frames through a real compression session and checks the result with ffprobe/ffmpeg.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Platform/Video/CompressionSession.hpp"
#include "Support/CommandSupport.hpp"

namespace morlane::testing {

struct EncodedStream {
    std::vector<CodedSample> samples;
    std::vector<OSStatus> statuses;
};

// Encodes `frames` synthetic-screen frames at `fps`; frames whose number is in forceKey are
// submitted as forced key frames. Waits (bounded) for every completion.
EncodedStream encodeSynthetic(CompressionSession& session, int width, int height, int fps, int frames,
                              const std::set<int>& forceKey);

// A fresh file path in the build tree's test scratch folder.
std::string scratchPath(const std::string& name);

void writeFile(const std::string& path, ByteView bytes);

// ffprobe's per-frame key flags of an elementary stream file ("h264" or "hevc").
std::vector<bool> probeKeyFrames(const std::string& path, const std::string& format);

// ffprobe stream fields (profile, level, pix_fmt, codec_name, has_b_frames ...).
std::map<std::string, std::string> probeStream(const std::string& path, const std::string& format);

}  // namespace morlane::testing
