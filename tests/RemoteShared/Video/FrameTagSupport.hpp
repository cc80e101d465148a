#pragma once

#include <string>

#include "RemoteShared/Video/VideoFrameTag.hpp"

namespace morlane::testing {

inline constexpr const char* kGeneration = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kNonce = "fedcba9876543210fedcba9876543210";

// A valid tag of generation kGeneration and epochs (geometry, scope).
VideoFrameTag sampleTag(std::uint64_t geometry = 3, std::uint64_t scope = 7);

// A valid refinement identity for the tag's generation and epochs.
VideoRefinementIdentity sampleIdentity(const VideoFrameTag& tag);

// A valid timing record.
ExactVideoTiming sampleTiming();

}  // namespace morlane::testing
