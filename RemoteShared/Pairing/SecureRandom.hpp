#pragma once

#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"

// The source of every secret, token, nonce and identifier of pairing and signalling.
namespace morlane::SecureRandom {

// 32 bytes from the system's secure random generator. Throws RemoteError::random() when the
// generator fails. Callers that need less take a prefix.
Bytes bytes();

// The SHA-256 digest of the text's UTF-8 bytes (no terminator, no normalisation) as 64
// lowercase hexadecimal characters. Never fails.
std::string digest(std::string_view text);

}  // namespace morlane::SecureRandom
