/*
 * Checks base64, its URL form and hex in both directions, against fixed texts and against Python
 * run as a child process. The referee case writes its inputs as hex lines to a temporary file and
 * gets one answer line per input. It then walks the same two lists in the same order, so answers
 * are matched to inputs by position alone. A decoder returns an optional, which is empty when the
 * text is refused.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Bytes.hpp"

namespace MORLANE_FILE_NAMESPACE {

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
    // "Zh==" would give the same byte as "Zg==": "h" is 100001, whose top two bits finish the
    // letter f and whose low four bits should be zero.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v YmFy", "Zh==", "Zm9=v", "@@@@", "Zm9vYmFy\n"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

// Python's base64 module as the referee: every length from 0 to 70 bytes (each padding case on
// each side of the encoder's six-byte steps and eight-byte reads) and a few around 128 KiB; and
// every malformed text a strict decoder must refuse. Python accepts non-zero bits below the last
// byte ("QR==") and a stray "=" after a whole group; we refuse both, since they would give one
// value several texts.
TEST(Bytes, Base64AgreesWithPython) {
    std::vector<Bytes> plain;
    for (std::size_t n = 0; n <= 70; ++n) plain.emplace_back(n);
    for (std::size_t n : {131070u, 131071u, 131072u, 131073u, 131074u}) plain.emplace_back(n);
    std::uint32_t seed = 12345;
    for (Bytes& bytes : plain) {
        // The state wraps modulo 2^32; the shift leaves its top nine bits and the cast keeps the
        // lower eight of those. The fixed seed makes every run use the same bytes.
        for (auto& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
        if (!bytes.empty()) bytes.back() = 0xff;  // a high last byte reaches the tail's low bits
    }
    struct Text {
        std::string text;
        // Marks the texts where the two are meant to differ; for the others Python's answer
        // decides what is expected.
        bool pythonAccepts = false;
    };
    const std::vector<Text> texts = {
        {""}, {"Zg=="}, {"Zm8="}, {"Zm9v"}, {"+/+/"}, {"-_-_"}, {"Zg"}, {"Zg="}, {"Z==="}, {"===="}, {"=Zg="},
        {"Zg==Zg=="}, {"Zm9=v"}, {"Zm9v YmFy"}, {"Zm9vYmFy\n"}, {"Zg==\n"}, {" Zg=="}, {std::string("Zm9v\0", 5)},
        {std::string("Zm9v\0\0\0\0", 8)}, {"\xff\xff\xff\xff"}, {"Zm9vYmFy=", true}, {"Zm9vY==="}, {"Zm9vYg=a"},
        {"QR==", true}, {"QUJ=", true}, {"Zh==", true}, {"Zm9vYmH=", true},
    };

    const std::string input = ::testing::TempDir() + "/base64-referee.txt";
    {
        // Closed at the end of this block, so that all lines are on disk before Python opens the
        // file.
        std::ofstream out(input);
        // Hex keeps newlines and zero bytes from breaking the line format. An empty input still
        // leaves "E " with its space, so the split yields two parts.
        for (const Bytes& bytes : plain) out << "E " << hexEncode(bytes) << "\n";
        for (const Text& t : texts) out << "D " << hexEncode(asBytes(t.text)) << "\n";
    }
    const std::string command = "/usr/bin/python3 -c 'import base64,binascii,sys\n"
                                "for line in open(sys.argv[1]):\n"
                                "  kind, data = line.split(\" \")\n"
                                "  data = bytes.fromhex(data.strip())\n"
                                "  if kind == \"E\":\n"
                                "    print(base64.b64encode(data).decode() + \"|\" + "
                                "base64.urlsafe_b64encode(data).decode().rstrip(\"=\"))\n"
                                "  else:\n"
                                "    try: print(\"=\" + binascii.a2b_base64(data, strict_mode=True).hex())\n"
                                "    except binascii.Error: print(\"refused\")' " +
                                input;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string referee;
    char buf[65536];
    // Read to the end before pclose, or Python could fail writing to a closed pipe.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) referee.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0) << command;
    std::istringstream lines(referee);
    std::string line;
    for (const Bytes& bytes : plain) {
        ASSERT_TRUE(std::getline(lines, line));
        // The bar is in neither base64 alphabet, so the first one found separates the two forms.
        const std::size_t bar = line.find('|');
        const std::string standard = base64Encode(bytes);
        const std::string url = base64UrlEncode(bytes);
        EXPECT_EQ(standard, line.substr(0, bar)) << bytes.size() << " bytes";
        EXPECT_EQ(url, line.substr(bar + 1)) << bytes.size() << " bytes";
        EXPECT_EQ(base64Decode(standard), bytes) << bytes.size() << " bytes";
        EXPECT_EQ(base64UrlDecode(url), bytes) << bytes.size() << " bytes";
    }
    for (const Text& t : texts) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::optional<Bytes> ours = base64Decode(t.text);
        const std::string shown = hexEncode(asBytes(t.text));
        // Both sides are checked, so a Python that starts refusing such a text shows up here too.
        if (t.pythonAccepts) {
            EXPECT_NE(line, "refused") << shown;
            EXPECT_FALSE(ours) << shown;
        } else if (line == "refused") {
            EXPECT_FALSE(ours) << shown;
        } else {
            ASSERT_TRUE(ours) << shown;
            // The script puts "=" before decoded hex, so an empty result reads "=" and cannot be
            // mistaken for "refused".
            EXPECT_EQ("=" + hexEncode(*ours), line) << shown;
        }
    }
}

TEST(Bytes, Base64UrlRoundTripsWithoutPadding) {
    const Bytes data{0xfb, 0xff, 0xfe, 0x00, 0x3e};
    // fb ff fe splits into the six-bit values 62, 63, 63, 62, which are the two characters that
    // differ from standard base64; 00 3e gives 0, 3, 56, or "AD4".
    EXPECT_EQ(base64UrlEncode(data), "-__-AD4");
    EXPECT_EQ(base64UrlDecode("-__-AD4"), data);
    EXPECT_EQ(base64UrlDecode("-__-AD4="), data);
    // The same bytes in the standard alphabet are refused: the two alphabets do not mix.
    EXPECT_FALSE(base64UrlDecode("+//+AD4"));
}

TEST(Bytes, HexIsLowercaseAndStrict) {
    const Bytes data{0x00, 0xAB, 0x7f, 0xff};
    EXPECT_EQ(hexEncode(data), "00ab7fff");
    EXPECT_EQ(hexDecode("00AB7fFF"), data);
    // An odd number of digits is refused, as half a byte would be left over.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
