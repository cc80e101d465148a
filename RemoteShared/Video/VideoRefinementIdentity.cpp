/*
 * Checks which frame region a refinement claims to show and converts that claim to and from JSON
 * through one static field table. Decoding fills the struct without judging its values, so
 * validate() has to run before width, x or roiWidth serve as sizes or positions. A chunk's
 * validate() runs this check first.
 */
#include "RemoteShared/Video/VideoRefinementIdentity.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

void VideoRefinementIdentity::validate() const {
    // The region test subtracts after the size ranges have passed, so a huge x from the wire
    // cannot overflow a sum. A 1920 wide frame with a 512 wide region allows x up to 1408.
    const bool ok = VideoHex::isLowerHex(generation, 32) && geometryEpoch != 0 && scopeEpoch != 0 &&
                    VideoHex::isLowerHex(content, 64) && width >= 1 && width <= 4096 && height >= 1 &&
                    height <= 4096 && x >= 0 && y >= 0 && roiWidth >= 1 && roiWidth <= 512 && roiHeight >= 1 &&
                    roiHeight <= 512 && width - roiWidth >= x && height - roiHeight >= y &&
                    (transfer == "srgb" || transfer == "bt709");
    if (!ok) throw RemoteError::invalidMessage();
}

namespace {

const auto& identityFields() {
    using R = VideoRefinementIdentity;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::generation>("generation"), wire::field<&R::geometryEpoch>("geometryEpoch"),
        wire::field<&R::scopeEpoch>("scopeEpoch"), wire::field<&R::content>("content"),
        wire::field<&R::width>("width"), wire::field<&R::height>("height"), wire::field<&R::x>("x"),
        wire::field<&R::y>("y"), wire::field<&R::roiWidth>("roiWidth"), wire::field<&R::roiHeight>("roiHeight"),
        wire::field<&R::transfer>("transfer"));
    return table;
}

}  // namespace

Json VideoRefinementIdentity::toJson() const { return identityFields().encode(*this); }

VideoRefinementIdentity VideoRefinementIdentity::fromJson(const Json& json) {
    return identityFields().decode(json, "refinement");
}

}  // namespace morlane
