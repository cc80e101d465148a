/*
 * Checks the key tables that map names to codes, the flags that some names bring with them, and
 * the translation of modifier words into flags and then into X keysyms.
 */
#include "RemoteHost/Input/RemoteInputKeys.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace eventFlags;

// 35 + 71 = 106, so no name appears in both tables; a shared name would make the combined table
// smaller.
TEST(RemoteInputKeysTest, TablesAreDisjointAndComplete) {
    EXPECT_EQ(RemoteInputKeys::legacyKeys().size(), 35u);
    EXPECT_EQ(RemoteInputKeys::extendedKeys().size(), 71u);
    EXPECT_EQ(RemoteInputKeys::keys().size(), 106u);
    std::set<std::uint16_t> codes;
    for (const auto& [name, code] : RemoteInputKeys::keys()) {
        // Codes must be unique as well, because the keysym is looked up by code and two names
        // sharing one could not be told apart.
        EXPECT_TRUE(codes.insert(code).second) << name << " shares code " << code;
        EXPECT_TRUE(RemoteInputKeys::keysym(code)) << name << " has no keysym";
    }
}

// Some keys carry flags even without a modifier: arrows have both the pad and function flags,
// keypad keys only the pad flag.
TEST(RemoteInputKeysTest, CodesAndIntrinsicFlags) {
    struct Case {
        const char* name;
        std::uint16_t code;
        EventFlags intrinsic;
    };
    const Case cases[] = {
        {"return", 36, 0},          {"left", 123, numericPad | secondaryFn}, {"keypadEnter", 76, numericPad},
        {"keypad5", 87, numericPad}, {"f13", 105, secondaryFn},              {"home", 115, secondaryFn},
        {"help", 114, secondaryFn}, {"f1", 122, secondaryFn},               {"a", 0, 0},
        {"section", 10, 0},         {"jisKana", 104, 0},                     {"0", 29, 0},
    };
    for (const auto& c : cases) {
        const auto found = RemoteInputKeys::keys().find(c.name);
        // Stops before a missing entry is read. Code 0 belongs to "a", so zero cannot stand for
        // "not found".
        ASSERT_NE(found, RemoteInputKeys::keys().end()) << c.name;
        EXPECT_EQ(found->second, c.code) << c.name;
        EXPECT_EQ(RemoteInputKeys::intrinsicFlags(c.name), c.intrinsic) << c.name;
    }
    for (const char* unknown : {"F1", "Return", "f21", "A", "cmd", ""}) {
        EXPECT_EQ(RemoteInputKeys::keys().count(unknown), 0u) << unknown;
    }
    // The function-key rule reads any integer, not only the table's names.
    for (const char* name : {"f0", "f+3", "f-2", "f99"}) EXPECT_EQ(RemoteInputKeys::intrinsicFlags(name), secondaryFn) << name;
    // After the "f" there must be one whole integer with at most one sign. Trailing letters, a
    // second sign or a number too large to store give no flag.
    for (const char* name : {"f", "fx", "f1a", "f+-1", "f99999999999999999999", "return"}) {
        EXPECT_EQ(RemoteInputKeys::intrinsicFlags(name), 0u) << name;
    }
}

// Words become bits first, so repeated words collapse and unknown ones such as "cmd" vanish.
// Keysyms are then made from the bits; command and control share one key, which must be listed
// once or it would be pressed twice.
TEST(RemoteInputKeysTest, ModifierWords) {
    struct Case {
        std::vector<std::string> words;
        EventFlags flags;
        std::vector<std::uint32_t> keysyms;
    };
    const Case cases[] = {
        {{}, 0, {}},
        {{"command", "shift"}, command | shift, {0xffe3, 0xffe1}},   // Control_L, Shift_L
        {{"option"}, alternate, {0xffe9}},                           // Alt_L
        {{"cmd", "shift", "shift"}, shift, {0xffe1}},
        {{"command", "control"}, command | control, {0xffe3}},      // one Control_L for both
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteInputKeys::flags(c.words), c.flags);
        EXPECT_EQ(RemoteInputKeys::modifierKeysyms(c.flags), c.keysyms);
    }
}

}  // namespace
}  // namespace morlane
