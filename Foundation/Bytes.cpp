/*
 * Converts bytes to and from hexadecimal, base64 and URL-safe base64 text. The two base64 forms
 * share one encoder and one decoder and differ only in the lookup tables passed in, which are
 * built at compile time. The public functions at the end settle the padding rules, then hand over
 * to the shared code. Nothing keeps state between calls, and malformed input is reported through
 * nullopt or false.
 */
#include "Foundation/Bytes.hpp"

#include <array>
#include <bit>
#include <cstring>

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

// Every entry starts out invalid, so '=' and bytes above 127 are refused without a separate test.
// 'B' has index 1 and gets 1 << 18, 1 << 12, 1 << 6 and 1 in the four positions.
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

// Two characters for every 12 bits, so one lookup writes half of a four-character group.
using PairTable = std::array<std::array<char, 2>, 4096>;

// The index is the first character's six bits followed by the second's: 65 is 1 and 1, which gives
// "BB".
constexpr PairTable pairTable(const char* alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return table;
}
constexpr PairTable kBase64Pairs = pairTable(kBase64);
constexpr PairTable kBase64UrlPairs = pairTable(kBase64Url);

// The caller must guarantee eight readable bytes at p. The copy allows any alignment, and the swap
// puts the first byte in the top bits on either byte order.
std::uint64_t loadBigEndian64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The mask drops higher bits, so callers only shift the wanted twelve bits to the bottom.
void putPair(char* out, const PairTable& pairs, std::uint64_t twelveBits) {
    std::memcpy(out, pairs[twelveBits & 0xFFF].data(), 2);
}

std::string encode64(ByteView bytes, const char* alphabet, const PairTable& pairs, bool pad) {
    const std::size_t n = bytes.size();
    const std::size_t whole = n / 3;
    const std::size_t rest = n % 3;
    // Four bytes make one whole group and one left over: 8 characters with padding, 6 without.
    std::string text(whole * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1)), '\0');
    const std::uint8_t* in = bytes.data();
    char* out = text.data();
    std::size_t i = 0;
    // Six bytes at a time from one eight-byte read (the last two bytes are read, not used).
    for (; i + 8 <= n; i += 6, out += 8) {
        // The six bytes used fill the top 48 bits, hence shifts of 52, 40, 28 and 16. The low 16
        // bits are read again by the next round.
        const std::uint64_t v = loadBigEndian64(in + i);
        putPair(out, pairs, v >> 52);
        putPair(out + 2, pairs, v >> 40);
        putPair(out + 4, pairs, v >> 28);
        putPair(out + 6, pairs, v >> 16);
    }
    // Takes the whole groups for which an eight-byte read would pass the end. With 10 bytes the
    // loop above handles six, this one three, and one is left.
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        putPair(out, pairs, v >> 12);
        putPair(out + 2, pairs, v);
    }
    // Bits with no input byte stay zero, as decode64 demands. The single byte 0xFF gives indices
    // 63 and 48, so "/w==" when padded.
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        out[0] = alphabet[(v >> 18) & 63];
        out[1] = alphabet[(v >> 12) & 63];
        if (rest == 2) out[2] = alphabet[(v >> 6) & 63];
        if (pad) {
            if (rest == 1) out[2] = '=';
            out[3] = '=';
        }
    }
    return text;
}

// Decodes unpadded groups into `out`; `text` holds no '=' characters. Rejects non-zero trailing
// bits.
bool decode64(std::string_view text, const DecodeTable& table, Bytes& out) {
    const std::size_t rest = text.size() % 4;
    // A lone character carries six bits, too few for a byte.
    if (rest == 1) return false;
    const std::size_t groups = text.size() / 4;
    // Two leftover characters yield one byte and three yield two. The resize comes before any
    // check, so a failed call leaves changed contents behind.
    out.resize(groups * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const std::uint32_t v = table[0][in[0]] | table[1][in[1]] | table[2][in[2]] | table[3][in[3]];
        // Errors are gathered here and tested once at the end, which keeps the loop free of
        // branches.
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    // "Zg" decodes to 0x66, while "Zh" would set bit 12 and is refused, so each byte sequence has
    // just one accepted unpadded spelling.
    if (rest != 0) {
        std::uint32_t v = table[0][in[0]] | table[1][in[1]];
        if (rest == 3) v |= table[2][in[2]];
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
        // The bits below the last whole byte must be zero.
        if ((v & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0) return false;
    }
    return (bad & kInvalid) == 0;
}

// Removes at most two '='. A third one stays in the text and fails the table lookup.
std::string_view withoutPadding(std::string_view text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return text.substr(0, text.size() - padding);
}

std::optional<Bytes> decoded(std::string_view text, const DecodeTable& table) {
    Bytes out;
    if (!decode64(text, table, out)) return std::nullopt;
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
        // hexValue gives -1 for a non-digit, so this test must come before the shift.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::string base64Encode(ByteView bytes) { return encode64(bytes, kBase64, kBase64Pairs, true); }

// The length is checked before stripping because decode64 itself accepts unpadded text: "Zg=="
// passes here, "Zg" does not.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    return decoded(withoutPadding(text), kBase64Table);
}

// The text must not view the contents of `out`, which is resized and overwritten while the text is
// read.
bool base64DecodeInto(std::string_view text, Bytes& out) {
    return text.size() % 4 == 0 && decode64(withoutPadding(text), kBase64Table, out);
}

std::string base64UrlEncode(ByteView bytes) { return encode64(bytes, kBase64Url, kBase64UrlPairs, false); }

// Padding is stripped only when it completes a group of four. "Zg" and "Zg==" both decode, but
// "Zg=" keeps its '=' and fails.
std::optional<Bytes> base64UrlDecode(std::string_view text) {
    return decoded(text.size() % 4 == 0 ? withoutPadding(text) : text, kBase64UrlTable);
}

}  // namespace morlane
