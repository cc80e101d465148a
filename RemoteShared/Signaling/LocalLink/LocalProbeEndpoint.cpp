#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"

namespace morlane {

Json LocalProbeEndpoint::toJson() const {
    Json json = Json::object();
    json["address"] = address;
    json["port"] = port;
    return json;
}

std::string LocalProbeEndpoint::encode() const { return writeJson(toJson(), JsonForm::plain); }

LocalProbeEndpoint LocalProbeEndpoint::fromJson(const Json& json) {
    const JsonObject object(json);
    return LocalProbeEndpoint{object.get<std::string>("address"), object.get<std::uint16_t>("port")};
}

LocalProbeEndpoint LocalProbeEndpoint::decode(std::string_view text) {
    const Json json = parseJson(text);
    return fromJson(json);
}

}  // namespace morlane
