/*
 * Checks the random byte source for length and for distinct results, and the digest function
 * against known SHA-256 values.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(SecureRandom, BytesAreThirtyTwoAndDifferEachCall) {
    // The set drops duplicates, so a final size of 16 means that no two calls agreed.
    std::set<Bytes> seen;
    for (int i = 0; i < 16; ++i) {
        const Bytes b = SecureRandom::bytes();
        EXPECT_EQ(b.size(), 32u);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(SecureRandom, DigestIsLowercaseHexSha256OfUtf8) {
    // Reference values from Python's hashlib.
    struct Case {
        std::string text;
        const char* digest;
    };
    // The last text has four characters encoded in 2 + 3 + 3 + 4 = 12 bytes, so hashing another
    // encoding would give a different digest.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // UTF-8 bytes, not UTF-16 units (whose digest would be 8b1c64ee...).
        {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x99\x82",
         "c393a6e7b679e3dcb1c9b926cd7fee92c003f90130036b5df13de397611bd1bc"},
    };
    for (const auto& c : cases) {
        const std::string digest = SecureRandom::digest(c.text);
        EXPECT_EQ(digest, c.digest);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

}  // namespace
