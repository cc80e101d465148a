/*
 * Builds fixed, valid tags, refinement identities and timing records, so that a test can spoil a
 * single field and know what caused the refusal.
 */
#include "FrameTagSupport.hpp"

namespace morlane::testing {

VideoFrameTag sampleTag(std::uint64_t geometry, std::uint64_t scope) {
    VideoFrameTag tag;
    tag.generation = kGeneration;
    tag.nonce = kNonce;
    tag.geometryEpoch = geometry;
    tag.scopeEpoch = scope;
    return tag;
}

VideoRefinementIdentity sampleIdentity(const VideoFrameTag& tag) {
    VideoRefinementIdentity id;
    // Copied from the tag because a tag refuses a refinement whose scope epoch differs from its
    // own.
    id.generation = tag.generation;
    id.geometryEpoch = tag.geometryEpoch;
    id.scopeEpoch = tag.scopeEpoch;
    id.content = std::string(64, 'a');
    id.width = 1920;
    id.height = 1080;
    // The region is centred: (1920 - 512) / 2 = 704 and (1080 - 512) / 2 = 284.
    id.x = 704;
    id.y = 284;
    id.roiWidth = 512;
    id.roiHeight = 512;
    id.transfer = "srgb";
    return id;
}

ExactVideoTiming sampleTiming() {
    return ExactVideoTiming{"00112233445566778899aabbccddeeff", 1000.25, 1001.5, 1002, 1003, 1010.75, false};
}

}  // namespace morlane::testing
