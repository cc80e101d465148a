#include "RemoteShared/Video/VideoEncoderEvidence.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

std::string VideoEncoderEvidence::rawValue(Path path) {
    return path == Path::ownedVideoToolbox ? "ownedVideoToolbox" : "compatibility";
}

std::optional<VideoEncoderEvidence::Path> VideoEncoderEvidence::pathFromRaw(std::string_view raw) {
    if (raw == "ownedVideoToolbox") return Path::ownedVideoToolbox;
    if (raw == "compatibility") return Path::compatibility;
    return std::nullopt;
}

VideoEncoderEvidence VideoEncoderEvidence::compatibilityEvidence() { return VideoEncoderEvidence{}; }

void VideoEncoderEvidence::validate() const {
    if (maximumQPBound && (*maximumQPBound < 1 || *maximumQPBound > 51)) throw RemoteError::invalidMessage();
    if (options && text::graphemeCount(*options) > 160) throw RemoteError::invalidMessage();
    if (path == Path::compatibility &&
        (maximumQPBound || lowLatencyRequested || hardwareRequired || options || textClarityActive)) {
        throw RemoteError::invalidMessage();
    }
    if (path == Path::ownedVideoToolbox && hardwareRequired && hardwareReported == false) {
        throw RemoteError::invalidMessage();
    }
}

Json VideoEncoderEvidence::toJson() const {
    Json json = Json::object();
    json["path"] = rawValue(path);
    if (maximumQPBound) json["maximumQPBound"] = *maximumQPBound;
    json["lowLatencyRequested"] = lowLatencyRequested;
    json["hardwareRequired"] = hardwareRequired;
    if (hardwareReported) json["hardwareReported"] = *hardwareReported;
    if (textClarityActive) json["textClarityActive"] = *textClarityActive;
    if (options) json["options"] = *options;
    return json;
}

VideoEncoderEvidence VideoEncoderEvidence::fromJson(const Json& json, const std::string& path) {
    const JsonObject object(json, path);
    VideoEncoderEvidence e;
    const auto raw = object.get<std::string>("path");
    const auto decoded = pathFromRaw(raw);
    if (!decoded) throw JsonDecodeError(path + ".path: unknown value");
    e.path = *decoded;
    e.maximumQPBound = object.optional<std::int32_t>("maximumQPBound");
    e.lowLatencyRequested = object.get<bool>("lowLatencyRequested");
    e.hardwareRequired = object.get<bool>("hardwareRequired");
    e.hardwareReported = object.optional<bool>("hardwareReported");
    e.textClarityActive = object.optional<bool>("textClarityActive");
    e.options = object.optional<std::string>("options");
    return e;
}

}  // namespace morlane
