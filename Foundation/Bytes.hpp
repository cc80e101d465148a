#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morlane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(ByteView b) { return std::string(b.begin(), b.end()); }

// Lowercase hexadecimal.
std::string hexEncode(ByteView bytes);
// Accepts upper- and lowercase digits; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hexDecode(std::string_view hex);

// Standard alphabet with padding.
std::string base64Encode(ByteView bytes);
// Strict: standard alphabet, padding required, no whitespace; nullopt otherwise.
std::optional<Bytes> base64Decode(std::string_view text);
// The same into `out` (replacing its contents, keeping its capacity); false, with `out` holding
// anything, where base64Decode gives nullopt.
bool base64DecodeInto(std::string_view text, Bytes& out);

// URL-safe alphabet ("-", "_") without padding.
std::string base64UrlEncode(ByteView bytes);
// Accepts the URL-safe alphabet with or without padding; nullopt otherwise.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace morlane
