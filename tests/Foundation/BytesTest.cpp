#include <gtest/gtest.h>

#include "Foundation/Bytes.hpp"

using namespace morlane;

TEST(Bytes, Base64MatchesRfc4648Vectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(toString(*decoded), plain);
    }
}

TEST(Bytes, Base64RejectsMalformedText) {
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v YmFy", "Zh==", "Zm9=v", "@@@@", "Zm9vYmFy\n"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(Bytes, Base64UrlRoundTripsWithoutPadding) {
    const Bytes data{0xfb, 0xff, 0xfe, 0x00, 0x3e};
    EXPECT_EQ(base64UrlEncode(data), "-__-AD4");
    EXPECT_EQ(base64UrlDecode("-__-AD4"), data);
    EXPECT_EQ(base64UrlDecode("-__-AD4="), data);
    EXPECT_FALSE(base64UrlDecode("+//+AD4"));
}

TEST(Bytes, HexIsLowercaseAndStrict) {
    const Bytes data{0x00, 0xAB, 0x7f, 0xff};
    EXPECT_EQ(hexEncode(data), "00ab7fff");
    EXPECT_EQ(hexDecode("00AB7fFF"), data);
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}
