#include "RemoteShared/Video/VideoRefinementIdentity.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"

namespace morlane {

void VideoRefinementIdentity::validate() const {
    const bool ok = VideoHex::isLowerHex(generation, 32) && geometryEpoch != 0 && scopeEpoch != 0 &&
                    VideoHex::isLowerHex(content, 64) && width >= 1 && width <= 4096 && height >= 1 &&
                    height <= 4096 && x >= 0 && y >= 0 && roiWidth >= 1 && roiWidth <= 512 && roiHeight >= 1 &&
                    roiHeight <= 512 && width - roiWidth >= x && height - roiHeight >= y &&
                    (transfer == "srgb" || transfer == "bt709");
    if (!ok) throw RemoteError::invalidMessage();
}

Json VideoRefinementIdentity::toJson() const {
    Json j = Json::object();
    j["generation"] = generation;
    j["geometryEpoch"] = geometryEpoch;
    j["scopeEpoch"] = scopeEpoch;
    j["content"] = content;
    j["width"] = width;
    j["height"] = height;
    j["x"] = x;
    j["y"] = y;
    j["roiWidth"] = roiWidth;
    j["roiHeight"] = roiHeight;
    j["transfer"] = transfer;
    return j;
}

VideoRefinementIdentity VideoRefinementIdentity::fromJson(const Json& json) {
    const JsonObject o(json);
    VideoRefinementIdentity r;
    r.generation = o.get<std::string>("generation");
    r.geometryEpoch = o.get<std::uint64_t>("geometryEpoch");
    r.scopeEpoch = o.get<std::uint64_t>("scopeEpoch");
    r.content = o.get<std::string>("content");
    r.width = o.get<std::int64_t>("width");
    r.height = o.get<std::int64_t>("height");
    r.x = o.get<std::int64_t>("x");
    r.y = o.get<std::int64_t>("y");
    r.roiWidth = o.get<std::int64_t>("roiWidth");
    r.roiHeight = o.get<std::int64_t>("roiHeight");
    r.transfer = o.get<std::string>("transfer");
    return r;
}

}  // namespace morlane
