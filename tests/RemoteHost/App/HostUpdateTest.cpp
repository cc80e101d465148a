/*
 * Checks the two decisions an update rests on: whether an Ed25519 signature belongs to a message,
 * and which of two versions is newer. It also checks which release descriptions are accepted at
 * all.
 */
#include "RemoteHost/App/HostUpdate.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Takes two digits per byte, so "72" gives the single byte 0x72 and empty text gives an empty
// message. An odd last digit is ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(HostUpdate, Ed25519SignaturesOfTheStandardsVectorsAndTheirFlips) {
    struct Vector {
        const char *key, *message, *signature;
    };
    // RFC 8032, section 7.1, tests 1 and 2.
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        const Bytes key = hex(v.key), message = hex(v.message), signature = hex(v.signature);
        EXPECT_TRUE(verifyEd25519(key, message, signature)) << v.key;
        // One changed bit in the signature, one byte appended to the message, or a signature of 63
        // bytes instead of 64 must each be refused.
        Bytes flipped = signature;
        flipped[10] ^= 1;
        EXPECT_FALSE(verifyEd25519(key, message, flipped));
        Bytes longer = message;
        longer.push_back(0);
        EXPECT_FALSE(verifyEd25519(key, longer, signature));
        EXPECT_FALSE(verifyEd25519(key, message, ByteView(signature.data(), 63)));
    }
}

TEST(HostUpdate, VersionsCompareByTheirNumbers) {
    struct Case {
        const char *a, *b;
        int order;
    };
    // Compared as text, "1.10.0" would sort before "1.9.9" and "10" before "2". A missing part
    // counts as zero, so "1.2" equals "1.2.0".
    const Case cases[] = {{"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0}, {"0.1.0", "0.1.1", -1}, {"2", "10", -1}};
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    std::string problem;
    // A version part that is not a number and a download page with a file scheme are each enough
    // for refusal.
    EXPECT_FALSE(HostUpdateRelease::parse(R"({"version":"1.x","downloadPage":"https://a.example/"})", problem));
    EXPECT_FALSE(HostUpdateRelease::parse(R"({"version":"1.2","downloadPage":"file:///etc/passwd"})", problem));
    EXPECT_TRUE(HostUpdateRelease::parse(R"({"version":"1.2","downloadPage":"https://a.example/"})", problem));
}

}  // namespace
}  // namespace morlane
