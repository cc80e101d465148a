/*
 * Checks a frame tag's consistency and converts it to and from JSON through one shared field
 * table, so both directions use the same keys.
 */
#include "RemoteShared/Video/VideoFrameTag.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

void VideoFrameTag::validate() const {
    // Zero is the initial value of both epochs, here and in the feedback context, so refusing it
    // keeps an unset tag from matching an unconfigured context.
    if (version != 1 || !VideoHex::isLowerHex(generation, 32) || !VideoHex::isLowerHex(nonce, 32) ||
        geometryEpoch == 0 || scopeEpoch == 0) {
        throw RemoteError::invalidMessage();
    }
    if (timing) timing->validate();
    if (refinement) {
        refinement->validate();
        // The nested record passes its own check first, then must agree with the tag: a refinement
        // of scope 4 inside a tag of scope 5 throws.
        if (refinement->generation != generation || refinement->geometryEpoch != geometryEpoch ||
            refinement->scopeEpoch != scopeEpoch) {
            throw RemoteError::invalidMessage();
        }
    }
}

namespace {

const auto& tagFields() {
    // Built on first use and then shared; C++ makes this initialisation thread-safe.
    static const auto table = wire::makeTable<VideoFrameTag>(
        wire::field<&VideoFrameTag::version>("version"), wire::field<&VideoFrameTag::generation>("generation"),
        wire::field<&VideoFrameTag::nonce>("nonce"), wire::field<&VideoFrameTag::geometryEpoch>("geometryEpoch"),
        wire::field<&VideoFrameTag::scopeEpoch>("scopeEpoch"), wire::field<&VideoFrameTag::ltrToken>("ltrToken"),
        wire::field<&VideoFrameTag::refinement>("refinement"), wire::field<&VideoFrameTag::timing>("timing"));
    return table;
}

}  // namespace

Json VideoFrameTag::toJson() const { return tagFields().encode(*this); }

VideoFrameTag VideoFrameTag::fromJson(const Json& json) { return tagFields().decode(json, "frameTag"); }

}  // namespace morlane
