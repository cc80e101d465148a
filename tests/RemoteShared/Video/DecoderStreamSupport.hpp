#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <api/video/encoded_image.h>

#include "Foundation/Bytes.hpp"
#include "Support/CommandSupport.hpp"

namespace morlane::testing {

// A temporary file path unique to this process.
std::string temporaryPath(const std::string& name);

void saveBytes(const std::string& path, ByteView bytes);
Bytes loadBytes(const std::string& path);

// An HEVC stream of the owned encoder's x265 session through morlane-devtool; empty on failure.
Bytes devtoolStream(const std::string& codec, int width, int height, int frames, const std::string& keyAt = "");

// The access units of an Annex-B HEVC stream, each with its start codes.
std::vector<Bytes> hevcAccessUnits(ByteView stream);

// An encoded image of one access unit.
webrtc::EncodedImage encodedImage(const Bytes& accessUnit, std::uint32_t rtp, std::int64_t captureMs, bool key);

// Whether an HEVC access unit holds an IDR picture.
bool hasIDR(const Bytes& accessUnit);

}  // namespace morlane::testing
