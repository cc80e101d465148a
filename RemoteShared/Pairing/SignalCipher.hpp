#pragma once

#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Pairing/ProtectedMessage.hpp"

namespace morlane {

// Seals protected messages for one room with AES-256-GCM. The additional data binds the room
// and the sender's role, so a text sealed for another room, or reflected back to its sender,
// does not open. An immutable value; seal and open may run on any thread.
class SignalCipher {
public:
    static constexpr std::size_t maxPlaintextBytes = 131072;
    static constexpr std::size_t maxSealedBytes = 184320;
    // The version label at the start of the additional data (14 bytes).
    static constexpr std::string_view versionLabel = "morlane-sig.1|";

    static constexpr std::string_view hostRole = "host";
    static constexpr std::string_view clientRole = "client";

    // Throws RemoteError::invalidPairing unless the key has 32 bytes and the room is 64
    // lowercase hex characters.
    SignalCipher(Bytes key, std::string room);

    // The Base64 text of nonce, ciphertext and tag. Throws RemoteError::invalidMessage for a
    // plaintext over 128 KiB or a sender other than "host" or "client"; encoding and cipher
    // errors pass through unchanged.
    std::string seal(const ProtectedMessage& message, std::string_view sender) const;

    // Throws RemoteError::invalidMessage for oversized or malformed texts and messages, the
    // cipher's CryptoError for tampered or wrongly keyed texts, and JsonDecodeError for a
    // plaintext that is not a message.
    ProtectedMessage open(std::string_view text, std::string_view sender) const;

    const Bytes& key() const { return key_; }
    const std::string& room() const { return room_; }

    // The additional data for a sender: label, room, "|", sender.
    Bytes additionalData(std::string_view sender) const;

private:
    Bytes key_;
    std::string room_;
};

}  // namespace morlane
