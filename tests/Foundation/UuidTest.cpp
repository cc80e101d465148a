/*
 * Checks that UUID text parses strictly, formats in both cases, and that random values carry the
 * version 4 layout and survive a round trip through text.
 */
#include <gtest/gtest.h>

#include <set>

#include "Foundation/Uuid.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(Uuid, ParsesEitherCaseAndFormatsBoth) {
    const auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->bytes()[0], 0xE6);
    EXPECT_EQ(upper->bytes()[15], 0x5F);
    EXPECT_EQ(upper->uppercaseString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(upper->lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Case is lost in parsing, so mixed-case text compares equal to the uppercase original.
    EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93Fc-0c247a3e6e5f"), upper);
    EXPECT_EQ(Uuid().uppercaseString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RejectsAnythingButTheCanonicalForm) {
    // Several entries keep the 36-character length, so a length check alone would let them
    // through: the shifted hyphen, the trailing space, the underscore, and the leading plus sign
    // that a lenient number parser might take.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                            "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ", "E621E1F8_C36C-495A-93FC-0C247A3E6E5F",
                            "+621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid u = Uuid::random();
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        // The top two bits of byte 8 are binary 10, the RFC variant, so that byte lies between
        // 0x80 and 0xBF.
        EXPECT_EQ(u.bytes()[8] >> 6, 2);
        EXPECT_EQ(Uuid::parse(u.lowercaseString()), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
