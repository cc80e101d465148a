#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text helpers. Grapheme clusters are ICU's extended grapheme clusters, which is
// what a user perceives as one character. Input that is not valid UTF-8 never fails: each
// byte that is not part of a well-formed sequence reads as one U+FFFD, and every function
// that returns text returns valid UTF-8.
namespace morlane::text {

bool isValidUtf8(std::string_view utf8);

// Number of UTF-16 code units (invalid UTF-8 counts each bad byte as one unit).
std::size_t utf16Length(std::string_view utf8);
std::size_t codePointCount(std::string_view utf8);
std::size_t graphemeCount(std::string_view utf8);

std::u16string toUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string fromUtf16(std::u16string_view utf16);
// The text with each bad byte replaced by U+FFFD (unchanged when already valid).
std::string repairingUtf8(std::string_view utf8);
// Appends the UTF-8 form of one code point (at most U+10FFFF). A surrogate is written as its
// three-byte pattern, which is not valid UTF-8: callers that want valid text pass scalars.
void appendUtf8(std::string& out, char32_t codePoint);

// The first maxGraphemes grapheme clusters.
std::string prefixGraphemes(std::string_view utf8, std::size_t maxGraphemes);
// The longest prefix of whole grapheme clusters that fits in maxBytes UTF-8 bytes.
std::string prefixBytes(std::string_view utf8, std::size_t maxBytes);
// Both limits at once: at most maxGraphemes clusters and at most maxBytes bytes.
std::string prefix(std::string_view utf8, std::size_t maxGraphemes, std::size_t maxBytes);

// Unicode general categories.
bool isControl(char32_t codePoint);  // Cc
bool isFormat(char32_t codePoint);   // Cf
bool isWhitespaceOrNewline(char32_t codePoint);
// Removes every Cc and Cf code point.
std::string removingControlAndFormat(std::string_view utf8);
// Trims whitespace and newlines (Unicode White_Space) at both ends.
std::string trimmingWhitespace(std::string_view utf8);

// The text with A-Z made a-z; every other byte unchanged.
std::string asciiLowercased(std::string_view text);

}  // namespace morlane::text
