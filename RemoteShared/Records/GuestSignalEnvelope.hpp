#pragma once

#include <string>

#include "Foundation/Json.hpp"

namespace morlane {

// One sealed signalling message between the host and a guest.
struct GuestSignalEnvelope {
    std::string direction;  // "host" or "guest"
    std::string sequence;   // decimal 1 ... 2^53 - 1, canonical
    std::string payload;    // Base64 of ciphertext and 16-byte tag

    static constexpr std::uint64_t maxSequence = 9007199254740991ULL;
    static constexpr std::size_t minPayloadBytes = 16;
    static constexpr std::size_t maxPayloadBytes = 131088;

    // The format checks of opening, without the cipher: direction equal to `expectedDirection`
    // and one of the two words, canonical sequence in range, canonical Base64 payload of
    // 16 ... 131088 bytes. Throws GuestValidationError(invalidMessage).
    void validateFormat(std::string_view expectedDirection) const;

    // All three keys written and required.
    Json toJson() const;
    static GuestSignalEnvelope fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const GuestSignalEnvelope&) const = default;
};

}  // namespace morlane
