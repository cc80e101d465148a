#pragma once

#include <string>
#include <string_view>

#include "Foundation/Uuid.hpp"

namespace morlane::VideoHex {

// True when `text` has exactly `length` bytes, each one of "0"-"9" or "a"-"f".
inline bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A fresh identifier of 32 lowercase hexadecimal characters: a random UUID without hyphens.
inline std::string newIdentifier() {
    std::string text = Uuid::random().lowercaseString();
    std::string out;
    out.reserve(32);
    for (const char c : text) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

}  // namespace morlane::VideoHex
