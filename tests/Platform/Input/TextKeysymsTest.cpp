#include "Platform/Input/TextKeysyms.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(TextKeysymsTest, Table) {
    struct Case {
        std::u16string text;
        std::vector<std::uint32_t> keysyms;
    };
    const Case cases[] = {
        {u"aZ ~", {'a', 'Z', ' ', '~'}},
        {u"h\u00e9", {'h', 0xe9}},                        // Latin-1 keysyms are the code points
        {u"\u2713", {0x01002713}},                       // others: the Unicode keysym
        {u"\U0001F600", {0x0101F600}},                   // a surrogate pair is one character
        {u"a\nb\tc", {'a', 0xff0d, 'b', 0xff09, 'c'}},   // Return and Tab
        {u"\r\x01\x1b\x7f\u0085\u009f", {}},             // other C0 and C1 controls are dropped
        {u"x\xd800y\xdc00", {'x', 'y'}},                 // unpaired surrogates too
        {u"\u00a0", {0xa0}},
    };
    for (const auto& c : cases) EXPECT_EQ(keysymsForText(c.text), c.keysyms);
}

}  // namespace
}  // namespace morlane
