#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morlane {

// Modifier and key-class flags carried by posted events (the phone's vocabulary: the bit
// values are those the control protocol's key names were defined against).
using EventFlags = std::uint64_t;
namespace eventFlags {
inline constexpr EventFlags shift = 0x20000;
inline constexpr EventFlags control = 0x40000;
inline constexpr EventFlags alternate = 0x80000;
inline constexpr EventFlags command = 0x100000;
inline constexpr EventFlags numericPad = 0x200000;
inline constexpr EventFlags secondaryFn = 0x800000;
}  // namespace eventFlags

// The key names of the "key" action and their virtual key codes (physical key positions),
// the modifier words and the flags some keys carry by their nature. Built once, read-only.
struct RemoteInputKeys {
    using Table = std::map<std::string, std::uint16_t, std::less<>>;

    static const Table& legacyKeys();    // 35 names
    static const Table& extendedKeys();  // 71 names
    static const Table& keys();          // both; names are case-sensitive

    // The or of the recognised modifier words ("command", "shift", "option", "control").
    static EventFlags flags(const std::vector<std::string>& modifiers);
    // Flags a key carries by itself: arrows numeric pad + secondary fn, keypad keys numeric
    // pad, navigation and function keys secondary fn.
    static EventFlags intrinsicFlags(std::string_view name);

    // The X keysym a virtual key code posts on an X11 desktop (US positions), absent for a
    // code outside the table.
    static std::optional<std::uint32_t> keysym(std::uint16_t code);
    // The X keysyms of the modifier keys pressed around an event with these flags: "command"
    // and "control" are Control_L (so the phone's copy and paste shortcuts work), "option" is
    // Alt_L, "shift" Shift_L; key-class flags have no key of their own.
    static std::vector<std::uint32_t> modifierKeysyms(EventFlags flags);
};

}  // namespace morlane
