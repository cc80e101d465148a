/*
 * Generates, parses and prints UUIDs as 16 bytes kept in the order of their text digits, so parse
 * reads back what either string method writes. Parsing checks only the layout and the digits, not
 * the version or variant that random sets.
 */
#include "Foundation/Uuid.hpp"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace morlane {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These are byte indexes: 4 bytes make the 8 digits before the first dash, which
        // isDashPosition counts as character 8.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            // A signal interrupted the call before it gave bytes; a short read simply continues
            // from filled.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low 6 bits and sets the top two to 10: 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // With the length fixed and an even number of digits in each group, text[i + 1] below stays in
    // range and a pair never spans a dash.
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "E" and "6" give 14 and 6, stored as 0xE6.
        bytes[out++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::uppercaseString() const { return format(bytes_, "0123456789ABCDEF"); }

std::string Uuid::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace morlane
