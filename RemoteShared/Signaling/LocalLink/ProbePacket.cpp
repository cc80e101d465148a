#include "RemoteShared/Signaling/LocalLink/ProbePacket.hpp"

#include "Platform/Crypto/Crypto.hpp"

namespace morlane {

bool isLowercaseHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string ProbePacket::encode() const {
    Json json = Json::object();
    json["kind"] = kind;
    json["room"] = room;
    json["epoch"] = epoch;
    json["session"] = session;
    json["nonce"] = nonce;
    json["mac"] = mac;
    return writeJson(json, JsonForm::plain);
}

ProbePacket ProbePacket::decode(std::string_view text) {
    const Json json = parseJson(text);
    const JsonObject object(json);
    return ProbePacket{
        object.get<std::string>("kind"),  object.get<std::string>("room"),  object.get<std::string>("epoch"),
        object.get<std::string>("session"), object.get<std::string>("nonce"), object.get<std::string>("mac"),
    };
}

std::string ProbePacket::signedText(std::string_view kind, std::string_view room, std::string_view epoch,
                                    std::string_view session, std::string_view nonce) {
    std::string text = "1|";
    text.append(kind).append("|").append(room).append("|").append(epoch).append("|").append(session).append("|");
    text.append(nonce);
    return text;
}

ProbePacket ProbePacket::sign(std::string_view kind, std::string_view room, std::string_view epoch,
                              std::string_view session, std::string_view nonce, ByteView key) {
    const std::string text = signedText(kind, room, epoch, session, nonce);
    const Bytes code = crypto::hmacSha256(key, asBytes(text));
    return ProbePacket{std::string(kind),  std::string(room),  std::string(epoch),
                       std::string(session), std::string(nonce), base64Encode(code)};
}

std::optional<LocalProbeRejection> ProbePacket::verify(std::string_view expectedRoom, std::string_view expectedEpoch,
                                                       std::string_view expectedSession, ByteView key) const {
    if (room != expectedRoom || epoch != expectedEpoch || session != expectedSession) {
        return LocalProbeRejection::binding;
    }
    if (!isLowercaseHex(nonce, 64)) return LocalProbeRejection::nonce;
    if (kind != "challenge" && kind != "response") return LocalProbeRejection::kind;
    const auto code = base64Decode(mac);
    if (!code) return LocalProbeRejection::hmac;
    const std::string text = signedText(kind, expectedRoom, expectedEpoch, expectedSession, nonce);
    if (!crypto::hmacSha256IsValid(*code, key, asBytes(text))) return LocalProbeRejection::hmac;
    return std::nullopt;
}

}  // namespace morlane
