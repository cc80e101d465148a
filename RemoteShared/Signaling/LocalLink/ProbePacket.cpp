/*
 * Builds, encodes, decodes and checks the signed packets of the link proof. sign and verify both
 * derive the MAC input from signedText, so the two ends agree as long as that text stays the same.
 * decode only restores the fields; a packet means nothing until verify has returned nullopt.
 */
#include "RemoteShared/Signaling/LocalLink/ProbePacket.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<ProbePacket>(
        wire::field<&ProbePacket::kind>("kind"),
        wire::field<&ProbePacket::room>("room"),
        wire::field<&ProbePacket::epoch>("epoch"),
        wire::field<&ProbePacket::session>("session"),
        wire::field<&ProbePacket::nonce>("nonce"),
        wire::field<&ProbePacket::mac>("mac"));
    return table;
}

}  // namespace

std::string ProbePacket::encode() const { return writeJson(fields().encode(*this), JsonForm::plain); }

ProbePacket ProbePacket::decode(std::string_view text) { return fields().decode(parseJson(text), "probe"); }

// The fields are joined without escaping, so a "|" inside one would blur the borders. verify rules
// that out by fixing the room, epoch, session, nonce form and kind before it compares the MAC. Any
// change of order or prefix here breaks agreement with a peer that uses the old text.
std::string ProbePacket::signedText(std::string_view kind, std::string_view room, std::string_view epoch,
                                    std::string_view session, std::string_view nonce) {
    std::string text = "1|";
    text.append(kind).append("|").append(room).append("|").append(epoch).append("|").append(session).append("|");
    text.append(nonce);
    return text;
}

// Signs whatever it is given without checking it; a nonce that is not 64 lowercase hex digits
// yields a packet that verify refuses.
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
    if (!hexText::isLowercase(nonce, 64)) return LocalProbeRejection::nonce;
    if (kind != "challenge" && kind != "response") return LocalProbeRejection::kind;
    // Text that is not valid base64 is reported with the same reason as a wrong MAC.
    const auto code = base64Decode(mac);
    if (!code) return LocalProbeRejection::hmac;
    const std::string text = signedText(kind, expectedRoom, expectedEpoch, expectedSession, nonce);
    if (!crypto::hmacSha256IsValid(*code, key, asBytes(text))) return LocalProbeRejection::hmac;
    return std::nullopt;
}

}  // namespace morlane
