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
    requireRole(sender);
    // The JSON text is written after room for the nonce and sealed in place, in one buffer that
    // the thread keeps: a large message then costs no fresh pages (and no page faults) per call.
    // A refused, oversized text is let go rather than kept.
    thread_local std::string buffer;
    buffer.assign(crypto::aesGcmNonceSize, '\0');
    writeJson(message.toJson(), JsonForm::plain, buffer);
    if (buffer.size() - crypto::aesGcmNonceSize > maxPlaintextBytes) {
        std::string().swap(buffer);
        throw RemoteError::invalidMessage();
    }
    buffer.append(crypto::aesGcmTagSize, '\0');
    const std::span<std::uint8_t> combined(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    crypto::aesGcmSealCombinedInPlace(key_, combined, additionalData(sender));
    return base64Encode(combined);
}

ProtectedMessage SignalCipher::open(std::string_view text, std::string_view sender) const {
    if (text.size() > maxSealedBytes) throw RemoteError::invalidMessage();
    // Decoded and opened in place in one buffer the thread keeps (at most 135 KiB), as in seal.
    thread_local Bytes buffer;
    if (!base64DecodeInto(text, buffer)) throw RemoteError::invalidMessage();
    requireRole(sender);
    const std::span<const std::uint8_t> plaintext =
        crypto::aesGcmOpenCombinedInPlace(key_, buffer, additionalData(sender));
    if (plaintext.size() > maxPlaintextBytes) throw RemoteError::invalidMessage();
    const Json json = parseJson(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    ProtectedMessage message = ProtectedMessage::fromJson(json);
    if (message.version != 1 || !hexText::isLowercase(message.request, 64) ||
        !(message.session.empty() || hexText::isLowercase(message.session, 64))) {
        throw RemoteError::invalidMessage();
    }
    return message;
}

}  // namespace morlane
