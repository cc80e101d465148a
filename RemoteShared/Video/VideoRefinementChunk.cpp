#include "RemoteShared/Video/VideoRefinementChunk.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"

namespace morlane {

void VideoRefinementChunk::validate() const {
    identity.validate();
    if (version != 1 || !VideoHex::isLowerHex(id, 32) || total < 1 || total > maximumTotal || offset < 0 ||
        offset > total || body.size() > maximumBody) {
        throw RemoteError::invalidMessage();
    }
    if (ack) {
        if (!body.empty()) throw RemoteError::invalidMessage();
    } else if (body.empty() || offset + static_cast<std::int64_t>(body.size()) > total) {
        throw RemoteError::invalidMessage();
    }
}

Json VideoRefinementChunk::toJson() const {
    Json j = Json::object();
    j["version"] = version;
    j["id"] = id;
    j["identity"] = identity.toJson();
    j["total"] = total;
    j["offset"] = offset;
    j["body"] = jsonData(body);
    j["ack"] = ack;
    return j;
}

VideoRefinementChunk VideoRefinementChunk::fromJson(const Json& json) {
    const JsonObject o(json);
    VideoRefinementChunk c;
    c.version = o.get<std::int64_t>("version");
    c.id = o.get<std::string>("id");
    c.identity = VideoRefinementIdentity::fromJson(o.get<Json>("identity"));
    c.total = o.get<std::int64_t>("total");
    c.offset = o.get<std::int64_t>("offset");
    c.body = o.get<Bytes>("body");
    c.ack = o.get<bool>("ack");
    return c;
}

Bytes VideoRefinementChunk::encode() const { return toBytes(writeJson(toJson())); }

VideoRefinementChunk VideoRefinementChunk::decode(ByteView message) {
    const Json json = parseJson(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    return fromJson(json);
}

}  // namespace morlane
