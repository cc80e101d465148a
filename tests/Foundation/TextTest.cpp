/*
 * Checks how the text helpers count, convert, cut and filter UTF-8 strings, with emoji sequences,
 * flags and combining marks as the hard cases. Tables pair inputs with hand-counted results, while
 * the byte-limit test derives its expectations from grapheme-limited prefixes. Malformed input
 * goes through the same helpers and is expected to act like the string with its bad bytes replaced
 * by U+FFFD.
 */
#include <gtest/gtest.h>

#include "Foundation/Text.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 25 bytes, 1 cluster
const std::string kFlags = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA";                    // two flags, 8 bytes each
const std::string kThumb = "\U0001F44D\U0001F3FD";                                         // with skin tone
const std::string kCombined = "e\u0301";                                                  // e + combining acute
const std::string kReplacement = "\uFFFD";

TEST(Text, CountsGraphemesCodePointsAndUtf16Units) {
    struct Row {
        std::string text;
        std::size_t graphemes, codePoints, utf16;
    };
    // The three counts diverge outside ASCII. kFamily is four emoji and three joiners: 7 code
    // points, and 4 * 2 + 3 = 11 UTF-16 units, since each emoji needs a surrogate pair. Regional
    // indicators pair up from the left, so a fifth one after kFlags stands alone as a third
    // cluster.
    const Row rows[] = {
        {"", 0, 0, 0},
        {"abc", 3, 3, 3},
        {kCombined, 1, 2, 2},
        {"Zoe\u0308 \u0915\u094D\u0937", 5, 8, 8},  // the Devanagari conjunct is one cluster
        {kFamily, 1, 7, 11},
        {kFlags, 2, 4, 8},
        {kFlags + "\U0001F1E9", 3, 5, 10},
        {kThumb, 1, 2, 4},
        {"\U0001F600\U00010348", 2, 2, 4},
        {"\r\n", 1, 2, 2},
        {"\u1100\u1161\u11A8", 1, 3, 3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(text::graphemeCount(r.text), r.graphemes) << r.text;
        EXPECT_EQ(text::codePointCount(r.text), r.codePoints) << r.text;
        EXPECT_EQ(text::utf16Length(r.text), r.utf16) << r.text;
        EXPECT_EQ(text::toUtf16(r.text).size(), r.utf16) << r.text;
        EXPECT_EQ(text::fromUtf16(text::toUtf16(r.text)), r.text);
    }
}

TEST(Text, InvalidUtf8ReadsAsReplacementPerByte) {
    // In order: an overlong NUL, an encoded surrogate, a value above U+10FFFF, a cut-off
    // three-byte sequence, a lone continuation byte and a byte that UTF-8 never uses.
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "a\xFF"}) {
        EXPECT_FALSE(text::isValidUtf8(bad)) << bad;
    }
    EXPECT_TRUE(text::isValidUtf8("a\u00E9\u20AC\U0001F600\uFFFD"));

    const std::string bad = "a\xE2\x82z\xFF";
    const std::string repaired = "a" + kReplacement + kReplacement + "z" + kReplacement;
    EXPECT_EQ(text::repairingUtf8(bad), repaired);
    EXPECT_EQ(text::utf16Length(bad), 5u);
    EXPECT_EQ(text::codePointCount(bad), 5u);
    EXPECT_EQ(text::graphemeCount(bad), 5u);
    EXPECT_EQ(text::toUtf16(bad), u"a\uFFFD\uFFFDz\uFFFD");
    EXPECT_EQ(text::prefixGraphemes(bad, 2), "a" + kReplacement);
    // The limit counts repaired bytes, not source bytes. Each U+FFFD takes 3, so the first one
    // ends at byte 4 and a limit of 3 leaves only the letter.
    EXPECT_EQ(text::prefixBytes(bad, 3), "a");
    EXPECT_EQ(text::prefixBytes(bad, 4), "a" + kReplacement);
    EXPECT_EQ(text::removingControlAndFormat("\x01" + bad), repaired);
    EXPECT_EQ(text::trimmingWhitespace(" \xFF "), kReplacement);
    // The literal is split because a hex escape takes as many digits as follow it, and the b would
    // otherwise join \xD800.
    EXPECT_EQ(text::fromUtf16(u"a\xD800" u"b\xDC00"), "a" + kReplacement + "b" + kReplacement);
}

TEST(Text, PrefixesNeverSplitAClusterAndRespectBothLimits) {
    struct Row {
        std::string text;
        std::size_t maxGraphemes, maxBytes;
        std::string expected;
    };
    const std::size_t any = std::string::npos;
    // A limit that falls inside a cluster drops the whole cluster. With 15 bytes, kFlags keeps its
    // first flag (8 bytes) because the second would end at 16; with 24, the 25-byte family leaves
    // nothing.
    const Row rows[] = {
        {"ab\U0001F600", any, 3, "ab"},
        {"ab\U0001F600", any, 6, "ab\U0001F600"},
        {kCombined + "x", any, 2, ""},
        {kCombined + "x", 1, any, kCombined},
        {kFamily + "abc", 1, any, kFamily},
        {kFamily + "abc", any, 24, ""},
        {kFamily + "abc", any, 26, kFamily + "a"},
        {kFlags, any, 15, "\U0001F1EB\U0001F1F7"},
        {kFlags, any, 7, ""},
        {"h\u00E9llo", 3, any, "h\u00E9l"},
        {"h\u00E9llo", 3, 2, "h"},
        {"h\u00E9llo", 0, any, ""},
        {"h\u00E9llo", 10, 100, "h\u00E9llo"},
        {"a\r\nb", any, 2, "a"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(text::prefix(r.text, r.maxGraphemes, r.maxBytes), r.expected)
            << r.text << " " << r.maxGraphemes << " " << r.maxBytes;
    }
    EXPECT_EQ(text::prefixGraphemes(kThumb + kThumb, 1), kThumb);
    EXPECT_EQ(text::prefixBytes(kThumb + kThumb, 9), kThumb);
}

// The byte-limited prefix is always the longest whole-cluster prefix: the cluster boundaries
// come from the grapheme-limited prefixes, and every byte limit is checked against them.
TEST(Text, BytePrefixIsTheLongestWholeClusterPrefix) {
    const std::string samples[] = {
        kFamily + kFlags + kCombined + "x" + kThumb + "\r\n" + kFlags + "\U0001F1E9" + kCombined,
        "\u0915\u094D\u0937\u093F a\u0308\u0323\u200D\U0001F600\uFE0F",
    };
    for (const auto& s : samples) {
        std::vector<std::size_t> boundaries;
        // Counting from 0 up to and including the cluster count makes the list start at 0 and end
        // at the full length, which the assertion below confirms.
        for (std::size_t k = 0; k <= text::graphemeCount(s); ++k) {
            boundaries.push_back(text::prefixGraphemes(s, k).size());
        }
        ASSERT_EQ(boundaries.back(), s.size());
        for (std::size_t maxBytes = 0; maxBytes <= s.size() + 1; ++maxBytes) {
            std::size_t expected = 0;
            // Boundaries ascend, so the last one that fits is the largest. The first sample starts
            // 0, 25, 33, 41, so a limit of 40 gives 33.
            for (auto b : boundaries) {
                if (b <= maxBytes) expected = b;
            }
            EXPECT_EQ(text::prefixBytes(s, maxBytes), s.substr(0, expected)) << maxBytes;
            for (std::size_t g = 0; g < boundaries.size(); ++g) {
                // With both limits set the shorter prefix wins: one cluster and 40 bytes give
                // min(33, 25) = 25.
                EXPECT_EQ(text::prefix(s, g, maxBytes).size(), std::min(expected, boundaries[g])) << g << " " << maxBytes;
            }
        }
    }
}

TEST(Text, CategoriesRemovalAndTrimming) {
    for (char32_t c : {U'\0', U'\t', U'\x7F', U'\x85'}) EXPECT_TRUE(text::isControl(c)) << unsigned(c);
    for (char32_t c : {U'a', U' ', U'\u200D'}) EXPECT_FALSE(text::isControl(c)) << unsigned(c);
    for (char32_t c : {U'\u200D', U'\uFEFF', U'\u00AD', U'\u200B', U'\U000E0001'}) EXPECT_TRUE(text::isFormat(c)) << unsigned(c);
    for (char32_t c : {U'a', U'\t', U'\u0301'}) EXPECT_FALSE(text::isFormat(c)) << unsigned(c);
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\x0B', U'\x0C', U'\x85', U'\u00A0', U'\u1680', U'\u2000', U'\u2028',
                       U'\u2029', U'\u202F', U'\u3000'}) {
        EXPECT_TRUE(text::isWhitespaceOrNewline(c)) << unsigned(c);
    }
    // U+200B and U+FEFF count as format characters, not whitespace, so trimming stops at them.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\0'}) EXPECT_FALSE(text::isWhitespaceOrNewline(c)) << unsigned(c);

    EXPECT_EQ(text::removingControlAndFormat("a\tb\u200Dc\u00ADd\x7F\n\u0301e"), "abcd\u0301e");
    // Joiners are format characters, so removing them breaks one cluster into four separate emoji.
    EXPECT_EQ(text::removingControlAndFormat(kFamily), "\U0001F468\U0001F469\U0001F467\U0001F466");
    EXPECT_EQ(text::trimmingWhitespace("\u3000 \t\nHi there\u2029\u00A0"), "Hi there");
    EXPECT_EQ(text::trimmingWhitespace(" \u200Bx\u200B "), "\u200Bx\u200B");
    EXPECT_EQ(text::trimmingWhitespace(" \n\u2028 "), "");
    EXPECT_EQ(text::trimmingWhitespace(""), "");
}

}  // namespace
