#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morlane {

// Hex text, the form of every token, identifier and digest in pairing and signalling.
namespace hexText {

// True when the text has exactly `length` characters, each one of "0123456789abcdef".
inline bool isLowercase(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// 64 characters of hex text made from 32 fresh bytes of SecureRandom::bytes().
// Throws RemoteError::random.
std::string random();

}  // namespace hexText
}  // namespace morlane
