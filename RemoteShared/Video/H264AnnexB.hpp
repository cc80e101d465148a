#pragma once

#include <optional>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Platform/Video/CompressionSession.hpp"
#include "RemoteShared/Video/OwnedVideoConfiguration.hpp"

namespace morlane {

namespace H264AnnexB {

// Turns length-prefixed NAL units (prefix of lengthBytes, 1 to 4) into an Annex-B stream,
// with the parameter sets in front, each behind its own start code; nullopt when the input
// is malformed or the output would exceed 16 MiB.
std::optional<Bytes> convert(ByteView data, int lengthBytes, const std::vector<Bytes>& parameterSets);

// The Annex-B access unit of one coded sample of the owned encoder's session (H.264 or HEVC):
// nullopt when the sample is unusable or its sequence parameter set lies outside the
// configuration. Key frames carry every parameter set in front.
std::optional<Bytes> annexB(const CodedSample& sample, const OwnedVideoConfiguration& configuration);

}  // namespace H264AnnexB

}  // namespace morlane
