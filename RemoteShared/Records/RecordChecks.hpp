#pragma once

// Small byte-level checks shared by the record validators.

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Wire/WireChecks.hpp"

namespace morlane::records {

// Throws RemoteError::invalidMessage() unless `condition` holds.
using wire::require;

inline bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isLowerHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// Every byte passes `accept` and the length is within [minBytes, maxBytes].
template <class Accept>
bool bytesAre(std::string_view text, std::size_t minBytes, std::size_t maxBytes, Accept accept) {
    if (text.size() < minBytes || text.size() > maxBytes) return false;
    for (char c : text) {
        if (!accept(c)) return false;
    }
    return true;
}

// Exactly `length` bytes of lowercase hexadecimal.
inline bool isLowerHex(std::string_view text, std::size_t length) { return hexText::isLowercase(text, length); }

}  // namespace morlane::records

#include "Foundation/Text.hpp"

namespace morlane::records {

// Valid UTF-8 without any scalar of general category Cc or Cf.
inline bool hasNoControlOrFormat(std::string_view utf8) {
    return text::isValidUtf8(utf8) && text::removingControlAndFormat(utf8).size() == utf8.size();
}

}  // namespace morlane::records

namespace morlane::records {

// The Unicode scalars of UTF-8 text; a malformed sequence yields U+FFFD for its first byte.
inline std::u32string scalars(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (b0 < 0x80) {
            length = 1;
            c = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            c = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            c = b0 & 0x07;
        }
        bool ok = length != 0 && i + length <= utf8.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (b & 0x3F);
        }
        if (ok && ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                   (length == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
            ok = false;
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

}  // namespace morlane::records
