#include "RemoteShared/Video/VideoFrameTag.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"

namespace morlane {

void VideoFrameTag::validate() const {
    if (version != 1 || !VideoHex::isLowerHex(generation, 32) || !VideoHex::isLowerHex(nonce, 32) ||
        geometryEpoch == 0 || scopeEpoch == 0) {
        throw RemoteError::invalidMessage();
    }
    if (timing) timing->validate();
    if (refinement) {
        refinement->validate();
        if (refinement->generation != generation || refinement->geometryEpoch != geometryEpoch ||
            refinement->scopeEpoch != scopeEpoch) {
            throw RemoteError::invalidMessage();
        }
    }
}

Json VideoFrameTag::toJson() const {
    Json j = Json::object();
    j["version"] = version;
    j["generation"] = generation;
    j["nonce"] = nonce;
    j["geometryEpoch"] = geometryEpoch;
    j["scopeEpoch"] = scopeEpoch;
    if (ltrToken) j["ltrToken"] = *ltrToken;
    if (refinement) j["refinement"] = refinement->toJson();
    if (timing) j["timing"] = timing->toJson();
    return j;
}

VideoFrameTag VideoFrameTag::fromJson(const Json& json) {
    const JsonObject o(json);
    VideoFrameTag t;
    t.version = o.get<std::int64_t>("version");
    t.generation = o.get<std::string>("generation");
    t.nonce = o.get<std::string>("nonce");
    t.geometryEpoch = o.get<std::uint64_t>("geometryEpoch");
    t.scopeEpoch = o.get<std::uint64_t>("scopeEpoch");
    t.ltrToken = o.optional<std::int64_t>("ltrToken");
    if (o.has("refinement")) t.refinement = VideoRefinementIdentity::fromJson(o.get<Json>("refinement"));
    if (o.has("timing")) t.timing = ExactVideoTiming::fromJson(o.get<Json>("timing"));
    return t;
}

}  // namespace morlane
