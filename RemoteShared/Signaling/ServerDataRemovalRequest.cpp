#include "RemoteShared/Signaling/ServerDataRemovalRequest.hpp"

#include <array>
#include <charconv>

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"

namespace morlane {

const std::string& ServerDataRemovalError::errorDescription() const noexcept {
    static const std::array<std::string, 6> texts = {
        "Removal needs this Mac's saved verification from the service, and it is missing or damaged.",
        "The service could not verify this removal. Your saved proof is retained so you can retry.",
        "The service retained this blocked room. Contact support to resolve the block.",
        "Too many requests. Wait a minute and retry; your saved proof is retained.",
        "Server removal was not confirmed. Your saved proof is retained so you can retry.",
        "The service did not confirm removal. Your saved proof is retained.",
    };
    return texts[static_cast<std::size_t>(kind_)];
}

std::string_view ServerDataRemovalRequest::rawValue(Kind) { return "room"; }

std::optional<std::string> ServerDataRemovalRequest::service(std::string_view signalingURL) {
    // The same derivation as the push service's origin: a "wss" address with its scheme
    // made "https" and its path dropped; host and port as written.
    return PushPairingTarget::origin(signalingURL);
}

std::optional<std::string> ServerDataRemovalRequest::origin(std::string_view url) {
    const auto address = ServerAddress::parse(url);
    if (!address) return std::nullopt;
    if (text::asciiLowercased(address->scheme) != "https") return std::nullopt;
    if (address->host.empty()) return std::nullopt;
    if (address->hasUser || address->hasQuery || address->hasFragment) return std::nullopt;
    if (!address->path.empty() && address->path != "/") return std::nullopt;

    std::string out = "https://";
    const std::string host = text::asciiLowercased(address->host);
    out += address->bracketedHost ? "[" + host + "]" : host;
    if (address->port && !address->port->empty()) {
        unsigned port = 0;
        const auto& text = *address->port;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
        if (port != 443) out += ":" + std::to_string(port);
    }
    return out;
}

ServerDataRemovalHttpRequest ServerDataRemovalRequest::httpRequest() const {
    const ServerDataRemovalError invalid(ServerDataRemovalError::Kind::invalidProof);
    const auto canonical = origin(serviceOrigin);
    if (!canonical || *canonical != serviceOrigin) throw invalid;
    if (!hexText::isLowercase(identifier, 64)) throw invalid;
    if (proof.empty() || proof.size() > 512) throw invalid;
    if (kind == Kind::room && !hexText::isLowercase(proof, 64)) throw invalid;

    ServerDataRemovalHttpRequest request;
    request.url = serviceOrigin + "/v1/rooms/forget";
    Json body = Json::object();
    body["room"] = identifier;
    body["token"] = proof;
    request.body = writeJson(body, JsonForm::plain);
    return request;
}

Json ServerDataRemovalRequest::toJson() const {
    Json json = Json::object();
    json["kind"] = std::string(rawValue(kind));
    json["serviceOrigin"] = serviceOrigin;
    json["identifier"] = identifier;
    json["proof"] = proof;
    return json;
}

ServerDataRemovalRequest ServerDataRemovalRequest::fromJson(const Json& json) {
    const JsonObject object(json);
    ServerDataRemovalRequest request;
    if (object.get<std::string>("kind") != "room") throw JsonDecodeError("unknown removal kind at kind");
    request.kind = Kind::room;
    request.serviceOrigin = object.get<std::string>("serviceOrigin");
    request.identifier = object.get<std::string>("identifier");
    request.proof = object.get<std::string>("proof");
    return request;
}

}  // namespace morlane
