#include "RemoteShared/Pairing/SignalCipher.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace {

void requireRole(std::string_view sender) {
    if (sender != SignalCipher::hostRole && sender != SignalCipher::clientRole) throw RemoteError::invalidMessage();
}

}  // namespace

SignalCipher::SignalCipher(Bytes key, std::string room) : key_(std::move(key)), room_(std::move(room)) {
    if (key_.size() != 32 || !hexText::isLowercase(room_, 64)) throw RemoteError::invalidPairing();
}

Bytes SignalCipher::additionalData(std::string_view sender) const {
    std::string data;
    data.reserve(versionLabel.size() + room_.size() + 1 + sender.size());
    data.append(versionLabel).append(room_).append("|").append(sender);
    return toBytes(data);
}

std::string SignalCipher::seal(const ProtectedMessage& message, std::string_view sender) const {
    const std::string plaintext = writeJson(message.toJson(), JsonForm::plain);
    if (plaintext.size() > maxPlaintextBytes) throw RemoteError::invalidMessage();
    requireRole(sender);
    return base64Encode(crypto::aesGcmSealCombined(key_, asBytes(plaintext), additionalData(sender)));
}

ProtectedMessage SignalCipher::open(std::string_view text, std::string_view sender) const {
    if (text.size() > maxSealedBytes) throw RemoteError::invalidMessage();
    std::optional<Bytes> combined = base64Decode(text);
    if (!combined) throw RemoteError::invalidMessage();
    requireRole(sender);
    const Bytes plaintext = crypto::aesGcmOpenCombined(key_, *combined, additionalData(sender));
    if (plaintext.size() > maxPlaintextBytes) throw RemoteError::invalidMessage();
    const Json json = parseJson(toString(plaintext));
    ProtectedMessage message = ProtectedMessage::fromJson(json);
    if (message.version != 1 || !hexText::isLowercase(message.request, 64) ||
        !(message.session.empty() || hexText::isLowercase(message.session, 64))) {
        throw RemoteError::invalidMessage();
    }
    return message;
}

}  // namespace morlane
