#include "Foundation/Bytes.hpp"

#include <array>

namespace morlane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One table per position in a group of four characters: each entry holds the character's six
// bits already shifted into place in the 24-bit group, and any character outside the alphabet
// sets bit 24 and above, so one OR of four lookups both decodes and checks a group.
using DecodeTable = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr std::uint32_t kInvalid = 0xFF000000u;

constexpr DecodeTable decodeTable(const char* alphabet) {
    DecodeTable table{};
    for (auto& position : table) {
        for (auto& v : position) v = kInvalid;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        for (int k = 0; k < 4; ++k) table[static_cast<std::size_t>(k)][c] = i << (18 - 6 * k);
    }
    return table;
}
constexpr DecodeTable kBase64Table = decodeTable(kBase64);
constexpr DecodeTable kBase64UrlTable = decodeTable(kBase64Url);

std::string encode64(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// Decodes unpadded groups; `text` holds no '=' characters. Rejects non-zero trailing bits.
std::optional<Bytes> decode64(std::string_view text, const DecodeTable& table) {
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;
    const std::size_t groups = text.size() / 4;
    Bytes out(groups * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const std::uint32_t v = table[0][in[0]] | table[1][in[1]] | table[2][in[2]] | table[3][in[3]];
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (rest != 0) {
        std::uint32_t v = table[0][in[0]] | table[1][in[1]];
        if (rest == 3) v |= table[2][in[2]];
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
        // The bits below the last whole byte must be zero.
        if ((v & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0) return std::nullopt;
    }
    if ((bad & kInvalid) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string hexEncode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::string base64Encode(ByteView bytes) { return encode64(bytes, kBase64, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decode64(text.substr(0, text.size() - padding), kBase64Table);
}

std::string base64UrlEncode(ByteView bytes) { return encode64(bytes, kBase64Url, false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    if (text.size() % 4 == 0) {
        std::size_t padding = 0;
        while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
        text = text.substr(0, text.size() - padding);
    }
    return decode64(text, kBase64UrlTable);
}

}  // namespace morlane
