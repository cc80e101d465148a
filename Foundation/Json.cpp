/*
 * Turns a document model into JSON text, text into the model, and model values into C++ types.
 * Writer walks a value recursively and appends to the caller's string. Parser moves one pointer
 * over the text and collects the children of open containers on two stacks owned by the thread,
 * each container taking its own when it closes. Decoder specialisations and JsonObject read the
 * finished model without changing it, carrying a path such as a.b[2] so that an error names the
 * place. Failures are thrown: JsonEncodeError when writing, JsonDecodeError when reading or
 * decoding.
 */
#include "Foundation/Json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <unicode/utf8.h>

#include "Foundation/Text.hpp"

namespace morlane {
namespace {

static_assert(std::is_same_v<int, std::int32_t>, "int is expected to be 32 bits wide");

// ---- Writing ---------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// Bytes a string cannot copy as they stand: control characters, '"', '\\', '/' (escaped in two
// of the forms) and every byte of a multi-byte sequence (checked as UTF-8).
constexpr std::array<bool, 256> kNeedsAttention = [] {
    std::array<bool, 256> table{};
    // 0x7F is not in the table: JSON lets it stand unescaped, so it is copied as it is.
    for (std::size_t b = 0; b < table.size(); ++b) table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '/';
    return table;
}();

// Whether any of eight bytes needs attention (the table above, eight at a time).
bool anyNeedsAttention(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // The top bit of a zero byte gets set because 0 - 1 borrows while ~x still has that bit. XOR
    // with a repeated character makes matching bytes zero: a '/' gives 0x2F ^ 0x2F = 0, which is
    // flagged. A borrow can also flag the byte above a match, but only when there is a match, so
    // the yes-or-no answer stays exact.
    auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((v & highs) | ((v - 0x20 * ones) & ~v & highs) | hasZero(v ^ ('"' * ones)) | hasZero(v ^ ('\\' * ones)) |
            hasZero(v ^ ('/' * ones))) != 0;
}

// Appends one document's text to `out`.
class Writer {
public:
    // Every form but plain sorts its keys, and every form but log writes '/' as "\/". The two
    // choices are independent, so a new form must be placed in both tests.
    Writer(JsonForm form, std::string& target)
        : out(target), sorted_(form != JsonForm::plain), escapeSlash_(form != JsonForm::log) {}

    // Recurses through array() and object(), so the call depth follows the nesting of the value.
    // The two kinds without a JSON form throw, and the text appended up to then stays in the
    // target.
    void value(const Json& v) {
        switch (v.type()) {
        case Json::value_t::null:
            out.append("null");
            break;
        case Json::value_t::boolean:
            out.append(v.get_ref<const Json::boolean_t&>() ? "true" : "false");
            break;
        case Json::value_t::number_integer:
            integer(v.get_ref<const Json::number_integer_t&>());
            break;
        case Json::value_t::number_unsigned:
            integer(v.get_ref<const Json::number_unsigned_t&>());
            break;
        case Json::value_t::number_float:
            real(v.get_ref<const Json::number_float_t&>());
            break;
        case Json::value_t::string:
            string(v.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::array:
            array(v.get_ref<const Json::array_t&>());
            break;
        case Json::value_t::object:
            object(v.get_ref<const Json::object_t&>());
            break;
        case Json::value_t::binary:
            throw JsonEncodeError("a binary value has no JSON form");
        case Json::value_t::discarded:
            throw JsonEncodeError("a discarded value has no JSON form");
        }
    }

    std::string& out;

private:
    template <class I>
    void integer(I i) {
        // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
        // characters, so the conversion cannot run out of room.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
        out.append(buf, end);
    }

    void real(double d) {
        if (!std::isfinite(d)) throw JsonEncodeError("a NaN or infinite number has no JSON form");
        // The shortest digits that read back as the same double, laid out the way the phone's
        // encoder lays them out: plain decimal notation from 1e-6 up to below 1e16 (a whole value
        // without a fraction, so 800000000.0 is "800000000" and 0.0001 "0.0001"), exponent form
        // ("1e-07", "1e+16") outside that range. Commitments hash this text on both sides.
        constexpr double kPlainBelow = 1e16;
        constexpr double kPlainFrom = 1e-6;
        const double magnitude = std::fabs(d);
        // Zero is tested on its own because it lies below kPlainFrom and would otherwise come out
        // in exponent form, as "0e+00".
        const bool plain = magnitude == 0 || (magnitude >= kPlainFrom && magnitude < kPlainBelow);
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                       plain ? std::chars_format::fixed : std::chars_format::scientific);
        out.append(buf, end);
    }

    void string(std::string_view s) {
        out.push_back('"');
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const std::size_t n = s.size();
        std::size_t runStart = 0;
        std::size_t i = 0;
        // Bytes that need no change are not copied one by one: runStart marks the first byte not
        // yet written, and flush appends everything from there up to `to`. Whoever writes a
        // replacement must flush first and then move runStart past the replaced bytes.
        auto flush = [&](std::size_t to) { out.append(s.data() + runStart, to - runStart); };
        while (i < n) {
            // Skips whole clean words; memcpy reads them at any alignment. A word with a flagged
            // byte is left where it is, and the byte loop below finds the exact position. That
            // loop also handles the last seven or fewer bytes.
            for (std::uint64_t v; i + 8 <= n && (std::memcpy(&v, p + i, 8), !anyNeedsAttention(v));) i += 8;
            while (i < n && !kNeedsAttention[p[i]]) ++i;
            if (i == n) break;
            const std::uint8_t b = p[i];
            if (b >= 0x80) {
                const std::size_t start = i;
                UChar32 c;
                // Moves i past the sequence and gives a negative c when it is ill-formed. A valid
                // sequence just stays part of the current run.
                U8_NEXT(p, i, n, c);
                if (c < 0) {
                    flush(start);
                    out.append("\xEF\xBF\xBD");
                    // U8_NEXT may have moved over several bytes, so i is set back to just after
                    // the first. A text ending in the cut-off sequence E2 82 thus gives two
                    // replacement characters, one for each byte.
                    i = start + 1;  // one replacement per bad byte
                    runStart = i;
                }
                continue;
            }
            const char* escape = nullptr;
            switch (b) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            // With slashes left alone, escape stays null and the byte falls to the last branch
            // below, which keeps it in the run.
            case '/': escape = escapeSlash_ ? "\\/" : nullptr; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            default: break;
            }
            if (escape != nullptr) {
                flush(i);
                out.append(escape);
                runStart = ++i;
            } else if (b < 0x20) {
                flush(i);
                const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
                out.append(u, sizeof u);
                runStart = ++i;
            } else {
                ++i;
            }
        }
        flush(n);
        out.push_back('"');
    }

    void array(const Json::array_t& a) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : a) {
            if (!first) out.push_back(',');
            first = false;
            value(e);
        }
        out.push_back(']');
    }

    void object(const Json::object_t& o) {
        out.push_back('{');
        if (!sorted_) {
            bool first = true;
            for (const auto& [k, v] : o) {
                if (!first) out.push_back(',');
                first = false;
                member(k, v);
            }
        } else {
            // std::string compares as unsigned bytes, which is code point order for UTF-8.
            std::vector<const Json::object_t::value_type*> entries;
            // Sorts pointers to the members, so neither keys nor values are copied and the object
            // itself keeps its order.
            entries.reserve(o.size());
            for (const auto& e : o) entries.push_back(&e);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
            bool first = true;
            for (const auto* e : entries) {
                if (!first) out.push_back(',');
                first = false;
                member(e->first, e->second);
            }
        }
        out.push_back('}');
    }

    void member(const std::string& key, const Json& v) {
        string(key);
        out.push_back(':');
        value(v);
    }

    bool sorted_;
    bool escapeSlash_;
};

// ---- Reading ---------------------------------------------------------------------------

// A strict reader of one JSON text that builds the document directly. It accepts exactly
// what RFC 8259 allows (plus one leading UTF-8 byte order mark), with the number, string and
// repeated-key rules of the document model: integers without a fraction or exponent are kept
// exactly (non-negative ones unsigned, negative ones signed) and otherwise read as a double, a
// repeated key keeps its first position and its last value, strings must be valid UTF-8 and
// \u escapes must pair their surrogates. Nesting deeper than kJsonMaxDepth and objects with
// more than kJsonMaxObjectKeys members are refused while reading, so a hostile text never
// costs more than linear time and bounded recursion.
class Parser {
public:
    // Both stacks are references to the thread's scratch, not members of their own, so two Parsers
    // alive at once on a thread would mix their entries.
    explicit Parser(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), members_(scratch().members),
          elements_(scratch().elements) {}

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The scratch stacks stay with the thread for the next text unless a large one grew them.
    ~Parser() {
        // This also runs when a syntax error unwinds the reader, so entries of containers left
        // open never reach the next text. Clearing keeps the capacity; the swap with an empty
        // vector is what gives a large block back.
        members_.clear();
        elements_.clear();
        if (members_.capacity() > kKeptScratch) std::vector<Member>().swap(members_);
        if (elements_.capacity() > kKeptScratch) std::vector<Json>().swap(elements_);
    }

    Json document() {
        // No JSON value starts with 0xEF, so that byte here is either the start of a complete mark
        // or an error.
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF) {
                p_ += 3;
            } else {
                error("invalid byte order mark");
            }
        }
        Json result;
        value(result, 0);
        skipWhitespace();
        if (p_ != end_) error("unexpected text after the value");
        return result;
    }

private:
    using Member = std::pair<std::string, Json>;

    // Reports the current position, so callers leave p_ on the offending byte, or set it back
    // there, before calling.
    [[noreturn]] void error(std::string_view what) const {
        std::string message = "JSON syntax error at byte ";
        message += std::to_string(p_ - begin_);
        message += ": ";
        message += what;
        throw JsonDecodeError(message);
    }

    void skipWhitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Reads one value and leaves p_ just after it; whitespace that follows is for the caller.
    // `depth` is the number of containers already open, so a top-level array enters array() with
    // depth 1.
    void value(Json& out, int depth) {
        skipWhitespace();
        if (p_ == end_) error("unexpected end of text");
        switch (*p_) {
        case '{':
            object(out, depth + 1);
            return;
        case '[':
            array(out, depth + 1);
            return;
        case '"': {
            ++p_;
            // The string is made inside the result and filled in place, which saves moving it
            // there afterwards.
            out = Json(Json::value_t::string);
            string(out.get_ref<Json::string_t&>());
            return;
        }
        case 't':
            literal("true");
            out = true;
            return;
        case 'f':
            literal("false");
            out = false;
            return;
        case 'n':
            literal("null");
            out = nullptr;
            return;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            number(out);
            return;
        default:
            error("expected a value");
        }
    }

    void literal(std::string_view word) {
        // The length is compared first so that the view never reaches past the end. Letters after
        // the word are not looked at here: in "truex" the x is refused by whoever expects a
        // separator or the end.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            error("invalid literal");
        }
        p_ += word.size();
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void digits() {
        if (p_ == end_ || !isDigit(*p_)) error("expected a digit");
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }

    // Checks the grammar and sums up the integer digits in one pass, then chooses the type.
    // Without fraction or exponent, 7 becomes unsigned and -7 signed; 7.0 and 7e0 become doubles.
    void number(Json& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !isDigit(*p_)) error("expected a digit");
        std::uint64_t magnitude = 0;
        bool overflow = false;
        // A leading zero ends the integer part. In "01" the number is 0 and the 1 is left over,
        // which the caller then refuses.
        if (*p_ == '0') {
            ++p_;
        } else {
            for (; p_ != end_ && isDigit(*p_); ++p_) {
                std::uint64_t next;
                if (__builtin_mul_overflow(magnitude, 10u, &next) ||
                    __builtin_add_overflow(next, static_cast<std::uint64_t>(*p_ - '0'), &next)) {
                    // The flag is never taken back, and the loop goes on so that p_ still ends
                    // after the last digit. 18446744073709551615 fits; 18446744073709551616 sets
                    // the flag and is read as a double.
                    overflow = true;
                } else {
                    magnitude = next;
                }
            }
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            digits();
            integral = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            digits();
            integral = false;
        }
        if (integral && !overflow) {
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (!negative) {
                out = static_cast<Json::number_unsigned_t>(magnitude);
                return;
            }
            // A negative magnitude may be one larger than the biggest signed value. 2^63 itself is
            // given as the minimum directly, since negating it as a signed number would overflow;
            // -9223372036854775809 is past the limit and falls through to the double.
            if (magnitude <= kMinMagnitude) {
                out = magnitude == kMinMagnitude ? std::numeric_limits<Json::number_integer_t>::min()
                                                 : -static_cast<Json::number_integer_t>(magnitude);
                return;
            }
        }
        // Integers beyond the 64-bit range, and every number with a fraction or exponent, are
        // read as the nearest double; one too large for a double is refused.
        double d = 0;
        const auto [end, ec] = std::from_chars(start, p_, d);
        if (ec == std::errc::result_out_of_range) {
            // 1e400 comes back as infinity and is refused below, while 1e-400 comes back as zero
            // and is accepted.
            d = outOfRangeDouble(start, p_);
        } else if (ec != std::errc() || end != p_) {
            error("invalid number");
        }
        if (!std::isfinite(d)) {
            // Goes back so that the message gives the byte where the number starts, not where it
            // ends.
            p_ = start;
            error("number too large");
        }
        out = d;
    }

    // from_chars reports overflow and underflow alike without a value; strtod gives the
    // infinity or the rounded tiny value (it reads the locale's decimal point).
    static double outOfRangeDouble(const char* start, const char* end) {
        // strtod needs a terminated string, which the text being read need not be, and the point
        // may have to be replaced, so it works on a copy.
        std::string text(start, end);
        const char point = *std::localeconv()->decimal_point;
        std::replace(text.begin(), text.end(), '.', point);
        return std::strtod(text.c_str(), nullptr);
    }

    // Eight bytes at a time: stops at the first byte that is '"', '\\', below 0x20 or above 0x7F.
    static const char* plainRunEnd(const char* p, const char* end) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            const std::uint64_t quote = x ^ (kOnes * '"');
            const std::uint64_t backslash = x ^ (kOnes * '\\');
            // For each test the lowest flagged byte is exact, so the lowest flag of all is too.
            const std::uint64_t flags = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                        ((x - kOnes * 0x20) & ~x) | x;
            // Only the top bit of each byte is a flag. The last term, plain x, flags bytes from
            // 0x80 up, since their own top bit is set.
            const std::uint64_t hits = flags & kHigh;
            if (hits != 0) {
                if constexpr (std::endian::native == std::endian::little) {
                    // The flag of byte k is bit 8k + 7, so dividing by eight gives the byte: a
                    // quote at index 2 sets bit 23, and 23 >> 3 is 2.
                    return p + (std::countr_zero(hits) >> 3);
                } else {
                    return p + (std::countl_zero(hits) >> 3);
                }
            }
            p += 8;
        }
        while (p != end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++p;
        }
        return p;
    }

    // Reads the rest of a string after its opening quote.
    void string(std::string& out) {
        // Each round copies a plain run, possibly empty, and then handles the one byte that
        // stopped it. p_ moves on in every branch that does not throw, so the loop ends at the
        // closing quote or at an error.
        for (;;) {
            const char* run = p_;
            p_ = plainRunEnd(p_, end_);
            out.append(run, p_);
            if (p_ == end_) error("unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                escape(out);
            } else if (c < 0x20) {
                error("control character in a string");
            } else {
                utf8Sequence(out);
            }
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, surrogates or
    // values above U+10FFFF).
    void utf8Sequence(std::string& out) {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        const unsigned char c = s[0];
        std::size_t length;
        // Range allowed for the second byte. Only four lead bytes narrow it: E0 and F0 raise the
        // lower end against overlong forms, ED lowers the upper end against surrogates, and F4
        // lowers it against values above U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 could only start overlong forms of ASCII characters, so the two-byte range
        // begins at C2.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            error("invalid UTF-8");
        }
        // The length test stands first because the bytes after the lead may lie past the end of
        // the text.
        if (left < length || s[1] < low || s[1] > high) error("invalid UTF-8");
        for (std::size_t i = 2; i < length; ++i) {
            if (s[i] < 0x80 || s[i] > 0xBF) error("invalid UTF-8");
        }
        out.append(p_, length);
        p_ += length;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits of a \u escape, p_ on the 'u'.
    char32_t codeUnit() {
        // Five bytes are the 'u' and its four digits; afterwards p_ is just behind the last digit.
        if (end_ - p_ < 5) error("invalid \\u escape");
        char32_t unit = 0;
        for (int i = 1; i <= 4; ++i) {
            const int d = hexDigit(p_[i]);
            if (d < 0) error("invalid \\u escape");
            unit = unit << 4 | static_cast<char32_t>(d);
        }
        p_ += 5;
        return unit;
    }

    void escape(std::string& out) {
        ++p_;  // the backslash
        if (p_ == end_) error("unterminated string");
        char plain;
        switch (*p_) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            char32_t c = codeUnit();
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') error("unpaired surrogate");
                // Steps over the backslash, because codeUnit expects p_ on the 'u'.
                ++p_;
                const char32_t low = codeUnit();
                if (low < 0xDC00 || low > 0xDFFF) error("unpaired surrogate");
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                error("unpaired surrogate");
            }
            text::appendUtf8(out, c);
            // Returns here because codeUnit has already moved p_ past the escape; the shared
            // ending below would skip one more byte.
            return;
        }
        default:
            error("invalid escape");
        }
        out.push_back(plain);
        ++p_;
    }

    // Members of the objects and elements of the arrays being read, innermost last. Each
    // container collects its values here and moves them into its own storage, reserved once,
    // when it closes. A reader never runs inside another on the same thread.
    struct Scratch {
        std::vector<Member> members;
        std::vector<Json> elements;
    };
    static constexpr std::size_t kKeptScratch = 256;
    static Scratch& scratch() {
        // Built on a thread's first use with a little room, so that small texts do not grow the
        // stacks step by step.
        thread_local Scratch s = [] {
            Scratch fresh;
            fresh.members.reserve(32);
            fresh.elements.reserve(32);
            return fresh;
        }();
        return s;
    }

    // Finds the member of the open object (members from `base`) with the same key as the last
    // one. Small objects compare keys one by one; large ones keep a hash set of member indices.
    struct KeyHash {
        // Points at the vector, not at its elements, so the index stays usable when the vector
        // grows and moves its storage.
        const std::vector<Member>* members;
        std::size_t operator()(std::size_t i) const { return std::hash<std::string>()((*members)[i].first); }
    };
    struct KeyEqual {
        const std::vector<Member>* members;
        bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };
    using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;
    static constexpr std::size_t kLinearKeySearch = 16;

    // Returns the index of the last member itself when its key is new. Relies on the members
    // before it having distinct keys, which holds because object() drops each repeat at once.
    std::size_t earlierMember(std::size_t base, std::optional<KeyIndex>& index) {
        const std::size_t last = members_.size() - 1;
        const std::size_t count = last - base;
        if (count < kLinearKeySearch) {
            const std::string& key = members_[last].first;
            for (std::size_t i = base; i < last; ++i) {
                if (members_[i].first == key) return i;
            }
            return last;
        }
        if (!index) {
            // Built when the 17th distinct key arrives, from the sixteen before it, and extended
            // by one insert for each later member.
            index.emplace(2 * kLinearKeySearch, KeyHash{&members_}, KeyEqual{&members_});
            for (std::size_t i = base; i < last; ++i) index->insert(i);
        }
        // insert gives the existing entry when an equal key is there, so a repeat yields the
        // earlier index and `last` is not stored. That matters, as the caller then removes the
        // member at `last`.
        return *index->insert(last).first;
    }

    void object(Json& out, int depth) {
        if (depth > kJsonMaxDepth) throw JsonDecodeError("JSON nested too deeply");
        ++p_;
        // Marks where this object's members begin on the shared stack. In {"a":1,"b":{"c":2}} the
        // inner object starts at 1, above "a", and cuts the stack back to 1 when done; only then
        // is "b" pushed.
        const std::size_t base = members_.size();
        std::optional<KeyIndex> index;
        int count = 0;
        skipWhitespace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skipWhitespace();
                if (p_ == end_ || *p_ != '"') error("expected a key");
                ++p_;
                std::string key;
                string(key);
                skipWhitespace();
                if (p_ == end_ || *p_ != ':') error("expected ':'");
                ++p_;
                // Counts every key read, repeats included, and stops before the value is read. An
                // object with exactly the maximum passes.
                if (++count > kJsonMaxObjectKeys) throw JsonDecodeError("JSON object has too many keys");
                // The value is read into a local and not into the stack, since a nested object
                // pushes onto the same vector and may move its storage.
                Json member;
                value(member, depth);
                members_.emplace_back(std::move(key), std::move(member));
                const std::size_t earlier = earlierMember(base, index);
                if (earlier != members_.size() - 1) {
                    // A repeated key keeps its first place and takes the last value.
                    members_[earlier].second = std::move(members_.back().second);
                    // Removes the emptied repeat, so the stack again holds one entry for each key.
                    members_.pop_back();
                }
                skipWhitespace();
                if (p_ == end_) error("unterminated object");
                if (*p_ == ',') {
                    ++p_;
                } else if (*p_ == '}') {
                    ++p_;
                    break;
                } else {
                    error("expected ',' or '}'");
                }
            }
        }
        // The index looks keys up through members_, so it goes before the keys are moved out.
        index.reset();
        out = Json(Json::value_t::object);
        auto& target = out.get_ref<Json::object_t&>();
        target.reserve(members_.size() - base);
        for (std::size_t i = base; i < members_.size(); ++i) {
            // The keys are distinct by now and stand in the order of their first appearance, which
            // the finished object keeps.
            target.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
        }
        // Cuts off only this object's entries; those below `base` belong to objects still open.
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    }

    void array(Json& out, int depth) {
        if (depth > kJsonMaxDepth) throw JsonDecodeError("JSON nested too deeply");
        ++p_;
        const std::size_t base = elements_.size();
        skipWhitespace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
        } else {
            // An element is required after each comma, so "[1,]" fails in value(), which finds ']'
            // where a value must start.
            for (;;) {
                Json element;
                value(element, depth);
                elements_.push_back(std::move(element));
                skipWhitespace();
                if (p_ == end_) error("unterminated array");
                if (*p_ == ',') {
                    ++p_;
                } else if (*p_ == ']') {
                    ++p_;
                    break;
                } else {
                    error("expected ',' or ']'");
                }
            }
        }
        out = Json(Json::value_t::array);
        auto& target = out.get_ref<Json::array_t&>();
        target.reserve(elements_.size() - base);
        // Works as in object(): everything from `base` up is this array's, and arrays still open
        // keep what lies below.
        std::move(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end(), std::back_inserter(target));
        elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end());
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::vector<Member>& members_;
    std::vector<Json>& elements_;
};

// Builds messages like "items[2]: expected a string, found number"; an empty path, the top of the
// document, is shown as "value".
[[noreturn]] void fail(std::string_view path, std::string_view what) {
    std::string message(path.empty() ? std::string_view("value") : path);
    message += ": ";
    message += what;
    throw JsonDecodeError(message);
}

[[noreturn]] void wrongType(std::string_view path, std::string_view expected, const Json& v) {
    fail(path, std::string("expected ") + std::string(expected) + ", found " + v.type_name());
}

// Converts only when the value is kept exactly: 300 for an 8-bit type is refused and not wrapped,
// and so is -1 for an unsigned one.
template <class I>
I decodeInteger(const Json& v, std::string_view path) {
    constexpr const char* kOutOfRange = "number out of range";
    // is_number_integer() is true for unsigned values too, so this case must come first; otherwise
    // a value above 2^63 - 1 would be read as signed.
    if (v.is_number_unsigned()) {
        const auto u = v.get_ref<const Json::number_unsigned_t&>();
        if (!std::in_range<I>(u)) fail(path, kOutOfRange);
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        const auto s = v.get_ref<const Json::number_integer_t&>();
        if (!std::in_range<I>(s)) fail(path, kOutOfRange);
        return static_cast<I>(s);
    }
    if (v.is_number_float()) {
        const double d = v.get_ref<const Json::number_float_t&>();
        // Numbers written with a fraction or exponent arrive as doubles, so 1e3 and 3.0 are
        // accepted while 3.5 is not.
        if (!std::isfinite(d) || std::trunc(d) != d) fail(path, "expected a whole number");
        // Integer literals beyond the 64-bit range are read as doubles and round to
        // +-2^63 or 2^64; the open bounds keep those out.
        constexpr double kTwo63 = 9223372036854775808.0;
        constexpr double kTwo64 = 18446744073709551616.0;
        if constexpr (std::is_signed_v<I>) {
            // The 64-bit maximum has no exact double and would round up to 2^63, so it cannot
            // serve as a closed bound. Narrower types have limits a double holds exactly and use
            // them directly.
            if (sizeof(I) == 8) {
                if (!(d > -kTwo63 && d < kTwo63)) fail(path, kOutOfRange);
            } else if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
                       d > static_cast<double>(std::numeric_limits<I>::max())) {
                fail(path, kOutOfRange);
            }
        } else {
            if (sizeof(I) == 8) {
                if (!(d >= 0 && d < kTwo64)) fail(path, kOutOfRange);
            } else if (d < 0 || d > static_cast<double>(std::numeric_limits<I>::max())) {
                fail(path, kOutOfRange);
            }
        }
        return static_cast<I>(d);
    }
    wrongType(path, "a number", v);
}

template <class T>
struct Decoder;

template <>
struct Decoder<bool> {
    static bool decode(const Json& v, std::string_view path) {
        if (!v.is_boolean()) wrongType(path, "a boolean", v);
        return v.get_ref<const Json::boolean_t&>();
    }
};

template <>
struct Decoder<std::string> {
    static std::string decode(const Json& v, std::string_view path) {
        if (!v.is_string()) wrongType(path, "a string", v);
        return v.get_ref<const Json::string_t&>();
    }
};

template <>
struct Decoder<double> {
    // Takes integers as well. Those beyond 2^53 may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    static double decode(const Json& v, std::string_view path) {
        if (v.is_number_float()) return v.get_ref<const Json::number_float_t&>();
        if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
        if (v.is_number_integer()) return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
        wrongType(path, "a number", v);
    }
};

template <>
struct Decoder<Bytes> {
    static Bytes decode(const Json& v, std::string_view path) {
        if (!v.is_string()) wrongType(path, "Base64 data", v);
        auto bytes = base64Decode(v.get_ref<const Json::string_t&>());
        if (!bytes) fail(path, "expected Base64 data");
        return std::move(*bytes);
    }
};

template <>
struct Decoder<Json> {
    static Json decode(const Json& v, std::string_view) { return v; }
};

template <class T>
struct Decoder {
    // The general case stands for integers only; a type without a decoder of its own stops the
    // build here.
    static_assert(std::is_integral_v<T>);
    static T decode(const Json& v, std::string_view path) { return decodeInteger<T>(v, path); }
};

template <class T>
struct Decoder<std::vector<T>> {
    static std::vector<T> decode(const Json& v, std::string_view path) {
        if (!v.is_array()) wrongType(path, "an array", v);
        const auto& array = v.get_ref<const Json::array_t&>();
        std::vector<T> out;
        out.reserve(array.size());
        // One buffer is refilled for each element. In nested vectors the path grows with each
        // level, so an inner element is named like rows[1][0].
        std::string elementPath;
        for (std::size_t i = 0; i < array.size(); ++i) {
            elementPath.assign(path);
            elementPath += '[';
            elementPath += std::to_string(i);
            elementPath += ']';
            // One bad element throws and ends the whole decode, so no partly filled vector is
            // returned.
            out.push_back(Decoder<T>::decode(array[i], elementPath));
        }
        return out;
    }
};

}  // namespace

std::string writeJson(const Json& value, JsonForm form) {
    std::string out;
    writeJson(value, form, out);
    return out;
}

// Appends after whatever `out` already holds and does not clear it.
void writeJson(const Json& value, JsonForm form, std::string& out) {
    Writer writer(form, out);
    writer.value(value);
}

Json parseJson(std::string_view text) { return Parser(text).document(); }

template <class T>
T decodeJsonValue(const Json& value, std::string_view path) {
    return Decoder<T>::decode(value, path);
}

#define MORLANE_JSON_INSTANTIATE_DECODE(T)                                               \
    template T decodeJsonValue<T>(const Json&, std::string_view);                        \
    template std::vector<T> decodeJsonValue<std::vector<T>>(const Json&, std::string_view);
// The template's body is in this source file, so other sources can link only against the types
// instantiated here. The macro gives each listed type its plain and its vector form; std::uint8_t
// gets the plain form alone.
MORLANE_JSON_DECODE_TYPES(MORLANE_JSON_INSTANTIATE_DECODE)
template std::uint8_t decodeJsonValue<std::uint8_t>(const Json&, std::string_view);
#undef MORLANE_JSON_INSTANTIATE_DECODE

// ---- JsonObject ------------------------------------------------------------------------

JsonObject::JsonObject(const Json& value, std::string path) : value_(&value), path_(std::move(path)) {
    // Every JsonObject therefore points at an object, which find relies on. It keeps a pointer and
    // no copy, so the value must outlive it.
    if (!value.is_object()) wrongType(path_, "an object", value);
}

// Searches the members in order and returns a pointer into the document, or null when the key is
// absent. A key whose value is JSON null is found; telling the two apart is left to the callers.
const Json* JsonObject::find(std::string_view key) const {
    for (const auto& [k, v] : value_->get_ref<const Json::object_t&>()) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool JsonObject::has(std::string_view key) const {
    const Json* v = find(key);
    return v != nullptr && !v->is_null();
}

// Unlike has(), which treats both alike, this reports a missing key and a null value with
// different messages.
const Json& JsonObject::require(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) fail(childPath(key), "required key is missing");
    if (v->is_null()) fail(childPath(key), "required value is null");
    return *v;
}

std::string JsonObject::childPath(std::string_view key) const {
    // At the top there is no leading dot: "b" under an empty path is "b", under "a" it is "a.b".
    if (path_.empty()) return std::string(key);
    std::string p = path_;
    p += '.';
    p += key;
    return p;
}

JsonObject JsonObject::object(std::string_view key) const { return JsonObject(require(key), childPath(key)); }

// Only an absent or null value gives an empty result; a value of another type still throws, from
// the JsonObject constructor.
std::optional<JsonObject> JsonObject::optionalObject(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return JsonObject(*v, childPath(key));
}

}  // namespace morlane
