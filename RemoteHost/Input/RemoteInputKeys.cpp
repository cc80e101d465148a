/*
 * Translates key names to numeric codes, codes to X11 keysyms, and modifier words to flags and
 * then to modifier keysyms. Two constant row lists feed everything: the name tables are built from
 * them on first use and kept, while the keysym lookup scans the rows directly. A key press
 * therefore takes two steps, name to code and code to keysym, and both answers come from the same
 * row.
 */
#include "RemoteHost/Input/RemoteInputKeys.hpp"

#include <X11/keysym.h>

#include <charconv>

namespace morlane {

namespace {

// One key. Codes must stay unique across both lists, because the keysym lookup sees only the code
// and stops at the first row that has it.
struct KeyRow {
    const char* name;
    std::uint16_t code;
    std::uint32_t keysym;
};

// The first vocabulary.
constexpr KeyRow kLegacy[] = {
    {"a", 0, XK_a},          {"s", 1, XK_s},          {"d", 2, XK_d},        {"f", 3, XK_f},
    {"h", 4, XK_h},          {"g", 5, XK_g},          {"z", 6, XK_z},        {"x", 7, XK_x},
    {"c", 8, XK_c},          {"v", 9, XK_v},          {"b", 11, XK_b},       {"q", 12, XK_q},
    {"w", 13, XK_w},         {"e", 14, XK_e},         {"r", 15, XK_r},       {"y", 16, XK_y},
    {"t", 17, XK_t},         {"o", 31, XK_o},         {"u", 32, XK_u},       {"i", 34, XK_i},
    {"p", 35, XK_p},         {"l", 37, XK_l},         {"j", 38, XK_j},       {"k", 40, XK_k},
    {"n", 45, XK_n},         {"m", 46, XK_m},         {"return", 36, XK_Return},
    {"tab", 48, XK_Tab},     {"space", 49, XK_space}, {"delete", 51, XK_BackSpace},
    {"escape", 53, XK_Escape}, {"left", 123, XK_Left}, {"right", 124, XK_Right},
    {"down", 125, XK_Down},  {"up", 126, XK_Up},
};

// The extended vocabulary. "help" sits where a PC keyboard has Insert, and posts Insert;
// the keypad's "clear" sits where Num Lock is, but posts Clear so as not to toggle Num Lock.
constexpr KeyRow kExtended[] = {
    {"0", 29, XK_0}, {"1", 18, XK_1}, {"2", 19, XK_2}, {"3", 20, XK_3}, {"4", 21, XK_4},
    {"5", 23, XK_5}, {"6", 22, XK_6}, {"7", 26, XK_7}, {"8", 28, XK_8}, {"9", 25, XK_9},
    {"minus", 27, XK_minus}, {"equal", 24, XK_equal}, {"leftBracket", 33, XK_bracketleft},
    {"rightBracket", 30, XK_bracketright}, {"backslash", 42, XK_backslash},
    {"semicolon", 41, XK_semicolon}, {"quote", 39, XK_apostrophe}, {"grave", 50, XK_grave},
    {"comma", 43, XK_comma}, {"period", 47, XK_period}, {"slash", 44, XK_slash},
    {"section", 10, XK_section}, {"forwardDelete", 117, XK_Delete}, {"home", 115, XK_Home},
    {"end", 119, XK_End}, {"pageUp", 116, XK_Prior}, {"pageDown", 121, XK_Next},
    {"help", 114, XK_Insert},
    {"f1", 122, XK_F1}, {"f2", 120, XK_F2}, {"f3", 99, XK_F3}, {"f4", 118, XK_F4},
    {"f5", 96, XK_F5}, {"f6", 97, XK_F6}, {"f7", 98, XK_F7}, {"f8", 100, XK_F8},
    {"f9", 101, XK_F9}, {"f10", 109, XK_F10}, {"f11", 103, XK_F11}, {"f12", 111, XK_F12},
    {"f13", 105, XK_F13}, {"f14", 107, XK_F14}, {"f15", 113, XK_F15}, {"f16", 106, XK_F16},
    {"f17", 64, XK_F17}, {"f18", 79, XK_F18}, {"f19", 80, XK_F19}, {"f20", 90, XK_F20},
    {"keypad0", 82, XK_KP_0}, {"keypad1", 83, XK_KP_1}, {"keypad2", 84, XK_KP_2},
    {"keypad3", 85, XK_KP_3}, {"keypad4", 86, XK_KP_4}, {"keypad5", 87, XK_KP_5},
    {"keypad6", 88, XK_KP_6}, {"keypad7", 89, XK_KP_7}, {"keypad8", 91, XK_KP_8},
    {"keypad9", 92, XK_KP_9}, {"keypadDecimal", 65, XK_KP_Decimal},
    {"keypadMultiply", 67, XK_KP_Multiply}, {"keypadPlus", 69, XK_KP_Add},
    {"keypadClear", 71, XK_Clear}, {"keypadDivide", 75, XK_KP_Divide},
    {"keypadEnter", 76, XK_KP_Enter}, {"keypadMinus", 78, XK_KP_Subtract},
    {"keypadEquals", 81, XK_KP_Equal}, {"jisYen", 93, XK_yen}, {"jisUnderscore", 94, XK_underscore},
    {"jisKeypadComma", 95, XK_KP_Separator}, {"jisEisu", 102, XK_Eisu_toggle},
    {"jisKana", 104, XK_Hiragana_Katakana},
};

// Taking the array by reference lets N be deduced, so a row can be added without updating a count.
template <std::size_t N>
RemoteInputKeys::Table tableOf(const KeyRow (&rows)[N]) {
    RemoteInputKeys::Table table;
    for (const auto& row : rows) table.emplace(row.name, row.code);
    return table;
}

// Decimal digits with an optional "+" or "-" sign, within the range of a 64-bit integer.
bool isDecimalInteger(std::string_view text) {
    // std::from_chars accepts a leading "-" but not a "+", so the plus is stripped by hand. The
    // test after it keeps "+-5" from passing as -5.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return false;
    long long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Requiring ptr to reach the end rejects trailing characters, as in "12a"; ec rejects values
    // too large for the type.
    return ec == std::errc() && ptr == end;
}

}  // namespace

// The local static is built once, even with concurrent first calls, and the returned reference
// stays valid while the program runs.
const RemoteInputKeys::Table& RemoteInputKeys::legacyKeys() {
    static const Table table = tableOf(kLegacy);
    return table;
}

const RemoteInputKeys::Table& RemoteInputKeys::extendedKeys() {
    static const Table table = tableOf(kExtended);
    return table;
}

const RemoteInputKeys::Table& RemoteInputKeys::keys() {
    // Built through the two accessors, so both source tables exist before the merge whichever
    // accessor is called first.
    static const Table table = [] {
        Table merged = legacyKeys();
        merged.insert(extendedKeys().begin(), extendedKeys().end());  // legacy values win
        return merged;
    }();
    return table;
}

// Unknown words are ignored, and order or repeats make no difference because the bits are ORed
// together.
EventFlags RemoteInputKeys::flags(const std::vector<std::string>& modifiers) {
    EventFlags result = 0;
    for (const auto& word : modifiers) {
        if (word == "command") result |= eventFlags::command;
        else if (word == "shift") result |= eventFlags::shift;
        else if (word == "option") result |= eventFlags::alternate;
        else if (word == "control") result |= eventFlags::control;
    }
    return result;
}

// Flags that belong to the key itself, whatever modifiers are held. Arrows get two flags, and a
// name that matches no rule gets 0.
EventFlags RemoteInputKeys::intrinsicFlags(std::string_view name) {
    if (name == "left" || name == "right" || name == "up" || name == "down") {
        return eventFlags::numericPad | eventFlags::secondaryFn;
    }
    if (name.starts_with("keypad")) return eventFlags::numericPad;
    if (name == "forwardDelete" || name == "home" || name == "end" || name == "pageUp" ||
        name == "pageDown" || name == "help") {
        return eventFlags::secondaryFn;
    }
    // For "f12" the rest is "12", which parses, so the flag is set; the letter "f" alone gets
    // none. The name is not looked up in the tables, so "f99" would get the flag too.
    if (name.size() > 1 && name.front() == 'f' && isDecimalInteger(name.substr(1))) return eventFlags::secondaryFn;
    return 0;
}

// Code 114 is in no legacy row, so the second loop finds it and gives XK_Insert; code 52 is in
// neither list and gives nullopt.
std::optional<std::uint32_t> RemoteInputKeys::keysym(std::uint16_t code) {
    for (const auto& row : kLegacy) {
        if (row.code == code) return row.keysym;
    }
    for (const auto& row : kExtended) {
        if (row.code == code) return row.keysym;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> RemoteInputKeys::modifierKeysyms(EventFlags flags) {
    std::vector<std::uint32_t> result;
    // Command and control share one keysym, pushed once even when both are set: command, control
    // and shift together give XK_Control_L, then XK_Shift_L.
    if (flags & (eventFlags::command | eventFlags::control)) result.push_back(XK_Control_L);
    if (flags & eventFlags::alternate) result.push_back(XK_Alt_L);
    if (flags & eventFlags::shift) result.push_back(XK_Shift_L);
    return result;
}

}  // namespace morlane
