#include "RemoteShared/Pairing/ProtectedMessage.hpp"

namespace morlane {

Json ProtectedMessage::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["kind"] = kind;
    json["request"] = request;
    json["session"] = session;
    json["sequence"] = sequence;
    if (body) json["body"] = jsonData(*body);
    return json;
}

ProtectedMessage ProtectedMessage::fromJson(const Json& json) {
    JsonObject object(json);
    ProtectedMessage message;
    message.version = object.get<std::int64_t>("version");
    message.kind = object.get<std::string>("kind");
    message.request = object.get<std::string>("request");
    message.session = object.get<std::string>("session");
    message.sequence = object.get<std::uint64_t>("sequence");
    message.body = object.optional<Bytes>("body");
    return message;
}

}  // namespace morlane
