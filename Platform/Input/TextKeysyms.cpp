/*
 * Walks the UTF-16 units once, joining surrogate pairs into code points and appending at most one
 * keysym per character.
 */
#include "Platform/Input/TextKeysyms.hpp"

#include <X11/keysym.h>

namespace morlane {

std::vector<std::uint32_t> keysymsForText(std::u16string_view units) {
    std::vector<std::uint32_t> keysyms;
    keysyms.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // Skips only the unpaired unit; the one after it is still read on its own.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) continue;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, whose keysym is 0x0101F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            continue;
        }
        if (c == U'\n') {
            keysyms.push_back(XK_Return);
        } else if (c == U'\t') {
            keysyms.push_back(XK_Tab);
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            continue;
        } else if (c < 0x100) {
            keysyms.push_back(static_cast<std::uint32_t>(c));
        } else {
            keysyms.push_back(0x01000000u | static_cast<std::uint32_t>(c));
        }
    }
    return keysyms;
}

}  // namespace morlane
