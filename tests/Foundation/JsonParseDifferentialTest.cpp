// parseJson against nlohmann's own reader (with the nesting and key limits applied by a
// separate scan) over a large deterministic corpus: both must accept with the same document,
// value types and key order included, or both must refuse.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Foundation/Json.hpp"
#include "Foundation/Text.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// The limits as a plain scan over the text, independent of any reader: containers opened
// outside strings, and colons directly inside an object.
bool withinLimits(std::string_view text) {
    // One entry for each container still open: -1 for an array, so that a colon in it is not
    // counted, or the number of colons met so far for an object. The size of the vector is
    // therefore the current depth.
    std::vector<int> keyCounts;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string and the brackets and colons behind it still count as string content.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Tested before the push, so kJsonMaxDepth open containers pass and the next opener is
            // refused.
            if (static_cast<int>(keyCounts.size()) >= kJsonMaxDepth) return false;
            keyCounts.push_back(c == '{' ? 0 : -1);
        } else if (c == ']' || c == '}') {
            // The closer is not matched against its opener, since Json::parse refuses a mismatch
            // anyway. The empty check is for texts such as "]", where pop_back on an empty vector
            // would be undefined.
            if (!keyCounts.empty()) keyCounts.pop_back();
        } else if (c == ':' && !keyCounts.empty() && keyCounts.back() >= 0) {
            // Colons stand for members, so a repeated key counts each time it appears. The count
            // is raised before the test: kJsonMaxObjectKeys colons pass, one more is refused.
            if (++keyCounts.back() > kJsonMaxObjectKeys) return false;
        }
    }
    // True means no more than that the limits hold: an unclosed "[" gets here too and is left to
    // the reader.
    return true;
}

// nlohmann's reader takes a NUL byte outside a string for the end of the text and ignores
// whatever follows it; parseJson refuses such a text like any other trailing content. A NUL
// inside a string is refused by both, so an accepted text holding a NUL is exactly that case.
std::optional<Json> referenceParse(std::string_view text) {
    // nlohmann's reader has neither limit, so without this step it would accept texts that
    // parseJson has to refuse.
    if (!withinLimits(text)) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        // Json::exception covers both ways this can fail: malformed text or UTF-8, and a number
        // such as 1e400 that is too large for a double.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Turns a refusal into an empty optional, the same shape referenceParse returns. An exception of
// another type passes through and fails the running test instead of being taken for a refusal.
std::optional<Json> ourParse(std::string_view text) {
    try {
        return parseJson(text);
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

// Equality that also tells the number types apart, compares doubles bit for bit and objects in
// key order (nlohmann's == finds 0, 0u and 0.0 equal).
bool same(const Json& a, const Json& b) {
    // Has to come first: it separates 1, read as an integer, from 1.0, read as a double, and it
    // makes the get_ref calls on b below valid, which throw when the type does not fit.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::number_float:
        // Tells 0.0 from -0.0, which == finds equal although their sign bits differ.
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array: {
        const auto& x = a.get_ref<const Json::array_t&>();
        const auto& y = b.get_ref<const Json::array_t&>();
        // Keeps y[i] in range below, and catches an array that is merely a prefix of the other.
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i])) return false;
        }
        return true;
    }
    case Json::value_t::object: {
        const auto& x = a.get_ref<const Json::object_t&>();
        const auto& y = b.get_ref<const Json::object_t&>();
        if (x.size() != y.size()) return false;
        // Walks both objects in stored order; testing i alone is enough because the sizes are
        // equal. {"a":1,"b":2} and {"b":2,"a":1} already differ at the first key.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->first != j->first || !same(i->second, j->second)) return false;
        }
        return true;
    }
    default:
        // Null, booleans, strings and both integer types end up here. The types are known to match
        // by now, so == no longer converts between number types.
        return a == b;
    }
}

// Makes a text fit for a failure message: printable ASCII stays, other bytes become \xNN (a
// newline gives \x0A), and at most 300 bytes are shown.
std::string printable(std::string_view text) {
    std::string out;
    // Read as unsigned char, so that 0xC3 prints as \xC3; a negative char would be widened to an
    // int with leading F digits and would not fit buf.
    for (unsigned char c : text.substr(0, 300)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (text.size() > 300) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Runs one text after another through referenceParse and ourParse and keeps the tallies that the
// tests assert on at their end.
class Differential {
public:
    // Compares the two outcomes for one text. A difference is reported without stopping the test,
    // so a run goes through its whole corpus.
    void check(std::string_view text) {
        ++checked;
        const auto expected = referenceParse(text);
        const auto actual = ourParse(text);
        // Counts what the reference accepts, whatever parseJson did, so the tests can require a
        // minimum of valid documents.
        if (expected) ++accepted;
        // The order matters: same() runs only when both sides agree on acceptance and expected
        // holds a value, so both optionals can be dereferenced.
        if (expected.has_value() != actual.has_value() || (expected && !same(*expected, *actual))) {
            // Only the first ten differences are printed, but the counter goes on, so the final
            // assertion shows the true total.
            if (++failures <= 10) {
                ADD_FAILURE() << (expected ? "reference accepts" : "reference refuses") << ", parseJson "
                              << (actual ? "accepts" : "refuses")
                              << (expected && actual ? " with a different document" : "") << ": "
                              << printable(text);
            }
        }
    }

    int checked = 0;
    int accepted = 0;
    int failures = 0;
};

// ---- Corpus ---------------------------------------------------------------------------

// Number texts at the edges of the 64-bit integers and of doubles, and malformed ones.
const std::vector<std::string> kNumbers = {
    "0", "-0", "1", "-1", "7", "10", "-10", "0.0", "-0.0", "0e0", "0E+0", "-0e-0", "1e5", "1E5", "1e+5", "1e-5",
    "1.5", "-2.5e-3", "0.1", "123.456e7", "9223372036854775807", "9223372036854775808", "-9223372036854775807",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
    "18446744073709551617", "-18446744073709551615", "-18446744073709551616", "99999999999999999999",
    "184467440737095516150", "123456789012345678901234567890", "1e308", "1.7976931348623157e308",
    "1.7976931348623158e308", "1.7976931348623159e308", "1.797693134862316e308", "-1.7976931348623159e308", "1e309",
    "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "5e-324", "2.4703282292062327e-324",
    "2.4703282292062328e-324", "3e-324", "2.2250738585072014e-308", "2.2250738585072011e-308", "1e-320",
    "0.000000000000000000000000000000000000001", "1" + std::string(400, '0'), "0." + std::string(400, '0') + "1",
    "1" + std::string(30, '0') + "e-30", "9007199254740993", "9007199254740993.0", "1e0000000000000000000001",
    "1e-0000000000000000000001", "1e99999999999999999999", "1e-99999999999999999999", "00", "01", "-01", "-", "--1",
    "+1", "1.", ".5", "-.5", "1.e5", "1e", "1e+", "1e-", "1ee5", "1.5.5", "0x10", "1_000", "Infinity", "-Infinity",
    "NaN", "1e5e5", "0.5e", "-", "2.", "1 2",
};

// Builds random texts for the differential tests, valid and faulty ones mixed. All draws come from
// one seeded engine, so the same seed and the same sequence of calls give the same texts again
// with a given standard library.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Uniform over 0 to n - 1. n must be at least 1, since the distribution needs its lower bound
    // not to exceed its upper one.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // True for the draws 0 to percent - 1: chance(15) holds for 15 of the 100 equally likely
    // values.
    bool chance(int percent) { return below(100) < percent; }

    // One value at depth 0 with optional whitespace on both sides. It need not be valid JSON,
    // because number() and character() put in faults on purpose.
    std::string document() {
        std::string out;
        whitespace(out);
        value(out, 0);
        whitespace(out);
        return out;
    }

    // A text mostly made of JSON's own characters, in no particular order.
    std::string noise() {
        static const std::string alphabet = "{}[]\",:0123456789-+.eE \n\t\\/ntrufalsbx\x01\x7F";
        std::string out;
        // Gives 0 to 23 characters, so the empty text occurs as well.
        const int length = below(24);
        for (int i = 0; i < length; ++i) {
            // About one character in twelve is an arbitrary byte, the rest come from the alphabet.
            // The index is drawn from the alphabet's size, so the alphabet can be extended freely.
            out += chance(8) ? static_cast<char>(below(256)) : alphabet[static_cast<std::size_t>(below(static_cast<int>(alphabet.size())))];
        }
        return out;
    }

    // Applies one to three random edits to its own copy, so the caller can go on using the text it
    // passed. The loop ends early once the text is empty, because no position is left to draw.
    std::string mutate(std::string text) {
        const int edits = 1 + below(3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            // Drawn anew for each edit, as the previous one may have changed the length.
            const auto at = static_cast<std::size_t>(below(static_cast<int>(text.size())));
            // Listed as single characters and not as a string literal: the NUL is an ordinary
            // entry and no terminator is added, so sizeof is exactly the number of choices.
            static const char special[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ', 'u',
                                           '\x00', '\x1F', '\x80', '\xBF', '\xC0', '\xED', '\xF4', '\xF5', '\xFF'};
            switch (below(5)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, special[below(sizeof special)]); break;
            case 2: text[at] = special[below(sizeof special)]; break;
            // Flips a single bit, which often gives a related character: '[' (0x5B) with bit 5
            // flipped becomes '{' (0x7B).
            case 3: text[at] = static_cast<char>(text[at] ^ (1 << below(8))); break;
            // Cuts the text off at the position; position 0 leaves it empty and ends the loop.
            default: text.resize(at); break;
            }
        }
        return text;
    }

    // Quotes around 0 to 11 draws of character(). The result may be malformed: a draw can add a
    // bare quote, or a backslash that escapes the closing one.
    std::string string() {
        std::string out = "\"";
        const int length = below(12);
        for (int i = 0; i < length; ++i) character(out);
        out += '"';
        return out;
    }

private:
    // Adds a character with 15 percent chance and repeats on success, so most calls add nothing
    // and long runs are rare.
    void whitespace(std::string& out) {
        static const char ws[] = {' ', '\n', '\r', '\t'};
        while (chance(15)) out += ws[below(4)];
    }

    // Appends one random value and calls itself for the contents of arrays and objects.
    void value(std::string& out, int depth) {
        // Kinds 6 and 7 are the containers. Below depth 6 they are no longer drawn, which bounds
        // the recursion: containers open at depths 0 to 6 at most, and depth 7 holds scalars.
        const int kind = below(depth > 6 ? 6 : 8);
        switch (kind) {
        case 0: out += "null"; break;
        case 1: out += chance(50) ? "true" : "false"; break;
        case 2: case 3: out += number(); break;
        case 4: case 5: out += string(); break;
        case 6: {
            out += '[';
            const int n = below(5);
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                whitespace(out);
                value(out, depth + 1);
                whitespace(out);
            }
            out += ']';
            break;
        }
        default: {
            out += '{';
            const int n = below(6);
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                whitespace(out);
                // A small key pool, so that keys repeat.
                out += chance(70) ? "\"" + std::string(1, static_cast<char>('a' + below(4))) + "\"" : string();
                whitespace(out);
                out += ':';
                whitespace(out);
                value(out, depth + 1);
                whitespace(out);
            }
            out += '}';
            break;
        }
        }
    }

    // Half of the numbers come from kNumbers, malformed ones included; the other half are put
    // together here and always follow JSON's grammar.
    std::string number() {
        if (chance(50)) return kNumbers[static_cast<std::size_t>(below(static_cast<int>(kNumbers.size())))];
        std::string out;
        if (chance(40)) out += '-';
        // Usually 1 to 6 digits, but one time in five up to 25, which is more than the 20 digits
        // of the largest 64-bit integer.
        const int digits = 1 + below(chance(20) ? 25 : 6);
        // The first of several digits is 1 to 9, as JSON forbids leading zeros; a single digit may
        // be 0.
        for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + (i == 0 && digits > 1 ? 1 + below(9) : below(10)));
        if (chance(30)) {
            out += '.';
            for (int i = 1 + below(20); i > 0; --i) out += static_cast<char>('0' + below(10));
        }
        if (chance(25)) {
            out += chance(50) ? 'e' : 'E';
            if (chance(60)) out += chance(50) ? '-' : '+';
            // Exponents reach 399 one time in five, past the range of a double in both directions,
            // and stay below 30 otherwise.
            out += std::to_string(below(chance(20) ? 400 : 30));
        }
        return out;
    }

    void escapedUnit(std::string& out, unsigned unit) {
        static const char lower[] = "0123456789abcdef";
        static const char upper[] = "0123456789ABCDEF";
        const char* hex = chance(50) ? lower : upper;
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
    }

    void character(std::string& out) {
        // Cases 0 to 6 each produce one special kind of content; the remaining five of the twelve
        // draws give plain ASCII.
        switch (below(12)) {
        case 0: {
            static const char* escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
            out += escapes[below(8)];
            break;
        }
        // Covers the whole 16-bit range, so lone surrogates turn up here as well.
        case 1: escapedUnit(out, static_cast<unsigned>(below(0x10000))); break;
        case 2: {
            // A surrogate pair, sometimes broken.
            const unsigned high = 0xD800 + static_cast<unsigned>(below(0x400));
            const unsigned low = 0xDC00 + static_cast<unsigned>(below(0x400));
            // Either half may be left out and an 'x' may come between them; the second half is
            // sometimes any unit instead of a low surrogate.
            if (!chance(15)) escapedUnit(out, high);
            if (chance(10)) out += 'x';
            if (!chance(15)) escapedUnit(out, chance(90) ? low : static_cast<unsigned>(below(0x10000)));
            break;
        }
        case 3: {
            // A code point written as UTF-8.
            static const std::uint32_t bounds[] = {0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xD7FF, 0xE000, 0xFFFD};
            // Either a value at an edge of the UTF-8 lengths or of the surrogate range, or any
            // code point from 0x80 to 0x10FFFF.
            const std::uint32_t c = chance(30) ? bounds[below(9)] : static_cast<std::uint32_t>(0x80 + below(0x10FF80));
            // Surrogates are no valid code points, so 19 out of 20 are dropped and the draw adds
            // nothing to the string.
            if (c >= 0xD800 && c <= 0xDFFF && !chance(5)) break;
            text::appendUtf8(out, c);
            break;
        }
        case 4:
            // Any byte at all: control characters, stray continuations, invalid leads.
            out += static_cast<char>(below(256));
            break;
        case 5: {
            // A truncated or overlong sequence.
            static const char* bad[] = {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                                        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                                        "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xFE", "\xFF"};
            out += bad[below(17)];
            break;
        }
        // The byte after the backslash may be any ASCII character, so most of these escapes are
        // invalid; a quote here keeps the string open.
        case 6: out += "\\"; out += static_cast<char>(below(128)); break;
        // Covers 0x20 to 0x7E, which includes the bare quote and the backslash.
        default: out += static_cast<char>(0x20 + below(0x5F)); break;
        }
    }

    // Each draw advances this state, so adding or reordering a draw anywhere changes the texts
    // that follow.
    std::mt19937_64 rng_;
};

// Every raw string literal in the test sources (most are wire records or fragments of them).
std::vector<std::string> rawLiteralsOfTests() {
    std::vector<std::string> out;
    const std::filesystem::path root = std::filesystem::path(MORLANE_SOURCE_DIR) / "tests";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        // Binary mode keeps the bytes as they are in the file, without newline translation.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string source = buffer.str();
        // Finds literals without a custom delimiter. For R"([1])" found at 0, start is 3, end is
        // 6, the text is [1] and the search goes on at 8.
        for (std::size_t at = source.find("R\"("); at != std::string::npos; at = source.find("R\"(", at)) {
            const std::size_t start = at + 3;
            const std::size_t end = source.find(")\"", start);
            // Without a closing sequence no further literal can be complete, so the file is done.
            if (end == std::string::npos) break;
            out.push_back(source.substr(start, end - start));
            at = end + 2;
        }
    }
    return out;
}

// Reads the .json files below the test data directory, leaving out those above 4 MiB; the caller
// parses each one several times.
std::vector<std::string> testDataDocuments() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(MORLANE_TESTDATA_DIR)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        if (entry.file_size() > 4 * 1024 * 1024) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        out.push_back(buffer.str());
    }
    return out;
}

// Wraps inner in depth containers: nested(2, true) gives {"a":{"a":1}}. A container as inner adds
// one more level to the depth.
std::string nested(int depth, bool objects, std::string_view inner = "1") {
    std::string out;
    for (int i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += inner;
    for (int i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

// Keys repeat after distinctKeys members: n = 3 with 2 distinct keys gives {"k0":0,"k1":1,"k0":2}.
// distinctKeys must not be 0, because it is used as a divisor.
std::string objectWithMembers(int n, int distinctKeys) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i % distinctKeys) + "\":" + std::to_string(i);
    return out + "}";
}

TEST(JsonParseDifferential, HandWrittenCasesAndEdges) {
    Differential d;
    const std::vector<std::string> cases = {
        "", " ", "null", "true", "false", "nul", "tru", "falsey", "nullnull", "\"\"", "\"", "\"\\\"", "[]", "{}", "[", "]",
        "{", "}", "[,]", "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}", "{1:1}", "{'a':1}",
        "{\"a\":1}{}", "[1] 2", "[1]\n", " \t\r\n[ 1 , 2 ]\t", "1 ", " 1", "[1\x0B]", "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF",
        "\xEF\xBB[1]", "\xEF[1]", " \xEF\xBB\xBF[1]", "\xEF\xBB\xBF\xEF\xBB\xBF[1]", "\xFE\xFF[1]", std::string("[1]\0", 4),
        std::string("\"a\0b\"", 5), "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\"", "\"\\ud83d\"",
        "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83d\\ud83d\\ude00\"", "\"\\ud83dx\"", "\"\\ud83d\\\"", "\"\\u12\"",
        "\"\\u12G4\"", "\"\\U0041\"", "\"\\x41\"", "\"\\a\"", "\"\\'\"", "\"\t\"", "\"\x7F\"", "\"\xC3\xA9\"",
        "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xEF\xBF\xBF\"",
        "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":{\"x\":1},\"b\":2,\"a\":[3]}", "{\"\":1,\"\":2}", "{\"a\":1,\"a\":{\"a\":1,\"a\":2}}",
        "[\"" + std::string(2000, '[') + "\\\"{\"]", "\"abcdefghijklmnopq\\nrstuvwxyz0123456789\"",
        "\"" + std::string(100, 'x') + "\xE2\x82\xAC" + std::string(100, 'y') + "\"",
    };
    for (const auto& c : cases) d.check(c);
    // Each number is followed once by the end of the text, a closing bracket, a closing brace and
    // a space, the places where a reader has to decide that the number is over.
    for (const auto& n : kNumbers) {
        d.check(n);
        d.check("[" + n + "]");
        d.check("{\"n\":" + n + "}");
        d.check(" " + n + " ");
    }
    for (int depth : {1, 100, kJsonMaxDepth - 1, kJsonMaxDepth, kJsonMaxDepth + 1, kJsonMaxDepth + 2, 3000}) {
        d.check(nested(depth, false));
        d.check(nested(depth, true));
        // The empty inner container is one level deeper, so these texts reach the limit at
        // kJsonMaxDepth - 1 and are refused from kJsonMaxDepth on.
        d.check(nested(depth, false, "{}"));
        d.check(nested(depth, true, "[]"));
        // Drops the first opener, which leaves one closing bracket too many.
        d.check(nested(depth, false).substr(1));
        d.check(nested(depth, true, "[1,}"));
    }
    for (int n : {15, 16, 17, 100, kJsonMaxObjectKeys - 1, kJsonMaxObjectKeys, kJsonMaxObjectKeys + 1}) {
        // The limit counts members, not different keys: kJsonMaxObjectKeys + 1 members are refused
        // even when they all share one key.
        for (int distinct : {1, 7, 16, 17, 1000, 100000}) d.check(objectWithMembers(n, distinct));
    }
    EXPECT_EQ(d.failures, 0);
}

TEST(JsonParseDifferential, RecordsFromTheTestTablesAndTheirMutations) {
    Differential d;
    Generator g(0x5eed0001);
    std::vector<std::string> seeds = rawLiteralsOfTests();
    // Guards against an empty or misplaced source tree, with which the loop below would check
    // nothing and still pass.
    ASSERT_GT(seeds.size(), 200u);
    for (const auto& seed : seeds) {
        d.check(seed);
        // Checks prefixes, starting with the empty one. The step grows with the length to keep
        // their number small: 100 bytes give step 3, and 4000 bytes give step 101 with cuts at 0,
        // 101, 202 and 303.
        for (std::size_t cut = 0; cut < seed.size() && cut < 400; cut += 1 + seed.size() / 40) d.check(seed.substr(0, cut));
        for (int i = 0; i < 20; ++i) d.check(g.mutate(seed));
    }
    const auto documents = testDataDocuments();
    for (const auto& document : documents) {
        d.check(document);
        for (int i = 0; i < 4; ++i) d.check(document.substr(0, static_cast<std::size_t>(g.below(static_cast<int>(document.size())))));
        for (int i = 0; i < 4; ++i) d.check(g.mutate(document));
    }
    // Two readers that refuse everything would agree as well; this makes sure that documents were
    // really compared.
    EXPECT_GT(d.accepted, 200);
    EXPECT_EQ(d.failures, 0) << d.checked << " texts";
}

TEST(JsonParseDifferential, GeneratedDocumentsNoiseAndMutations) {
    Differential d;
    Generator g(0x5eed0002);
    // Adds up to 76000 texts: 30000 documents, as many mutations, 10000 pieces of noise and 6000
    // single strings.
    for (int i = 0; i < 30000; ++i) {
        const std::string document = g.document();
        d.check(document);
        d.check(g.mutate(document));
        if (i % 3 == 0) d.check(g.noise());
        if (i % 5 == 0) d.check(g.string());
    }
    // Most generated documents carry some fault; enough are valid to compare documents.
    EXPECT_GT(d.accepted, 10000);
    EXPECT_EQ(d.failures, 0) << d.checked << " texts";
}

}  // namespace
