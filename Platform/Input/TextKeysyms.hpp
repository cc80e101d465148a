#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace morlane {

// The X keysyms that type a text: "\n" is Return, "\t" Tab; every other C0 and C1
// control character is dropped; Latin-1 characters have their own keysyms, everything else
// the Unicode keysym (0x01000000 + code point). Unpaired surrogates are dropped.
std::vector<std::uint32_t> keysymsForText(std::u16string_view units);

}  // namespace morlane
