/*
 * Checks how a phone's name is cleaned, read from a JSON body and turned into display text. The
 * cleaning rules come first, since the decoding and display tables expect padded and blank names
 * to be treated the same way. An absent result, nullopt, means that no usable name remains, and
 * the display step shows a default in its place.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Pairing/PhoneDisplayName.hpp"
#include "RemoteShared/Pairing/PhoneIdentity.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(PhoneIdentityTest, SanitizedTable) {
    const std::string letters41(41, 'a');
    // Runs of whitespace, format and unassigned characters collapse to one space, and the ends are
    // trimmed. The limit is 40 clusters with a trim after the cut: 39 letters plus " more" is cut
    // to 39 letters and a space, and the space goes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  Ana\tPhone\n", "Ana Phone"},
        {"Ana   Phone", "Ana Phone"},
        {"Ana\u00A0\u2003Phone", "Ana Phone"},   // no-break and em space are whitespace
        {"Ana\u2028Phone\u2029", "Ana Phone"},   // line and paragraph separators
        {"Ana\u200BPhone", "Ana Phone"},         // zero-width space is a format character
        {letters41, std::string(40, 'a')},
        {std::string(40, 'a') + " more", std::string(40, 'a')},
        {std::string(39, 'a') + " more", std::string(39, 'a')},
        {"   ", std::nullopt},
        {"\x01\x02\t\r\n", std::nullopt},
        {"\uE000\uF8FF", std::nullopt},          // private use only
        {"", std::nullopt},
        {"Zoë’s 📱", "Zoë’s 📱"},
        {"e\u0301" + std::string(39, 'x') + "y", "e\u0301" + std::string(39, 'x')},  // 40 clusters, not scalars
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468 \U0001F469 \U0001F467"},
        {"a\U000E0001b", "a b"},                 // a format tag character
        {"a\U0010FFFEb", "a b"},                 // unassigned (a noncharacter)
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PhoneIdentity::sanitized(input), expected) << input;
    }
}

// A cleaned name must pass through a second cleaning unchanged; the joined emoji matters because
// its joiner has already become a space.
TEST(PhoneIdentityTest, SanitizedIsStable) {
    for (const char* name : {"  Ana\tPhone\n", "Zoë’s 📱", "\U0001F468\u200D\U0001F469"}) {
        auto once = PhoneIdentity::sanitized(name);
        ASSERT_TRUE(once);
        EXPECT_EQ(PhoneIdentity::sanitized(*once), once);
    }
}

TEST(PhoneIdentityTest, DecodeTable) {
    auto body = [](const std::string& text) { return std::optional<Bytes>(toBytes(text)); };
    std::string padded = R"({"name":"Ana","pad":")";
    // The prefix has 21 characters and the ending two, so 1025 - 21 - 2 gives 1002 fillers.
    // Replacing the last three characters with two then gives 1024, and the table pins the limit
    // between them: 1024 bytes decode, 1025 do not.
    padded += std::string(1025 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 1025u);
    std::string fits = padded.substr(0, padded.size() - 3) + "\"}";
    ASSERT_EQ(fits.size(), 1024u);

    const std::vector<std::pair<std::optional<Bytes>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {body(R"({"name":"  Ana  "})"), "Ana"},
        {body(R"({"name":"   "})"), std::nullopt},
        {body(R"({"name":7})"), std::nullopt},
        {body(R"({"name":null})"), std::nullopt},
        {body(R"({"other":"Ana"})"), std::nullopt},
        {body(R"("Ana")"), std::nullopt},
        {body("not json"), std::nullopt},
        {body(padded), std::nullopt},
        {body(fits), "Ana"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PhoneIdentity::decode(input), expected) << (input ? toString(*input).substr(0, 40) : "absent");
    }
}

TEST(PhoneIdentityTest, DisplayTable) {
    // Model names match only as a whole, ignoring case and extra spaces, so "iphone 15" keeps its
    // own spelling.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "Your iPhone"},
        {"  ", "Your iPhone"},
        {"\uE000", "Your iPhone"},
        {"IPHONE", "Your iPhone"},
        {"iphone", "Your iPhone"},
        {"iPad", "Your iPad"},
        {"IPAD", "Your iPad"},
        {"iPod Touch", "Your iPod touch"},
        {" ipod   TOUCH ", "Your iPod touch"},
        {"iphone 15", "iphone 15"},
        {"Ana's Phone", "Ana's Phone"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(PhoneDisplayName::display(name), shown) << name.value_or("absent");
    }
}

}  // namespace
