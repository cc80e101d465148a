/*
 * Measures, cuts, converts and filters UTF-8 that may hold bad bytes. Most functions walk the text
 * with forEachCodePoint, which decides what a bad byte means. Work on grapheme clusters and
 * trimming first goes through ValidText, because byte offsets are only usable for cutting once the
 * bytes are valid. Clusters then points one ICU iterator per thread at that text, so two Clusters
 * must not be in use on the same thread at once.
 */
#include "Foundation/Text.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace morlane::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls f(codePoint, byteOffset, byteLength) for each code point; a byte that is not part
// of a well-formed sequence is reported as U+FFFD of length 1.
template <class F>
void forEachCodePoint(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            // U8_NEXT may have moved past several bytes of a broken sequence. Stepping back to the
            // second byte makes each bad byte count separately: E2 82 41 gives U+FFFD twice, then
            // "A".
            i = start + 1;
            f(kReplacement, start, std::size_t{1});
        } else {
            f(static_cast<char32_t>(c), start, i - start);
        }
    }
}

// Valid UTF-8 for the text, copying only when a repair is needed.
class ValidText {
public:
    explicit ValidText(std::string_view s) : view_(s) {
        if (!isValidUtf8(s)) {
            repaired_ = repairingUtf8(s);
            view_ = repaired_;
        }
    }
    std::string_view view() const { return view_; }

private:
    std::string repaired_;
    // Views the caller's bytes or repaired_, so it holds only while both the caller's text and
    // this object live.
    std::string_view view_;
};

icu::BreakIterator& graphemeIterator() {
    // Building an iterator is costly and one must not be used by two threads at once, so each
    // thread keeps its own. If creation throws, the next call tries again. The root locale keeps
    // cluster boundaries independent of the user's language.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU grapheme break iterator unavailable");
        return it;
    }();
    return *iterator;
}

// A grapheme break iterator over valid UTF-8; offsets are byte offsets.
class Clusters {
public:
    explicit Clusters(std::string_view utf8) : it_(graphemeIterator()) {
        // ICU reports boundaries as 32-bit offsets, so a longer text could not be addressed.
        if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::length_error("text too long for grapheme segmentation");
        }
        UErrorCode status = U_ZERO_ERROR;
        // ICU reads the bytes in place, so they must outlive this object. A failure here makes
        // setText do nothing, which lets one status check cover both calls.
        utext_openUTF8(&text_, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
        it_.setText(&text_, status);
        if (U_FAILURE(status)) {
            // The destructor does not run when the constructor throws, so the text is closed here.
            utext_close(&text_);
            throw std::runtime_error("ICU could not segment the text");
        }
    }
    ~Clusters() { utext_close(&text_); }
    Clusters(const Clusters&) = delete;
    Clusters& operator=(const Clusters&) = delete;

    icu::BreakIterator* operator->() { return &it_; }

private:
    icu::BreakIterator& it_;
    UText text_ = UTEXT_INITIALIZER;
};

// Expects the lead byte of a valid sequence: 0xE2 gives 3. A trail byte would wrongly read as a
// lead of 2.
std::size_t codePointLength(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

bool isTrail(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// Byte length of the longest prefix of valid UTF-8 `s` made of whole grapheme clusters, with
// at most maxGraphemes clusters and at most maxBytes bytes.
std::size_t cutLength(std::string_view s, std::size_t maxGraphemes, std::size_t maxBytes) {
    if (maxGraphemes == 0 || maxBytes == 0 || s.empty()) return 0;
    // Whether a position is a cluster boundary depends on the text before it and on the one
    // code point after it, so the text beyond the code point that follows maxBytes is not needed.
    std::string_view window = s;
    if (s.size() > maxBytes) {
        std::size_t end = maxBytes;
        while (end < s.size() && isTrail(s[end])) ++end;
        // With maxBytes 4 and "abc€d", end moves from 4 over the two trail bytes to 6, then past
        // "d" to 7. The window always ends beyond maxBytes, so its artificial end is never
        // returned as a cut.
        if (end < s.size()) end += codePointLength(static_cast<std::uint8_t>(s[end]));
        window = s.substr(0, std::min(end, s.size()));
    }
    Clusters clusters(window);
    std::size_t position = 0;
    clusters->first();
    for (std::size_t k = 0; k < maxGraphemes; ++k) {
        const std::int32_t next = clusters->next();
        if (next == icu::BreakIterator::DONE) break;
        position = static_cast<std::size_t>(next);
        // Leaves position above maxBytes, which sends control to the backward search below.
        if (position > maxBytes) break;
    }
    if (position <= maxBytes) return position;
    // The largest boundary at or below maxBytes.
    std::size_t limit = maxBytes;
    while (limit > 0 && isTrail(window[limit])) --limit;
    // The cast cannot overflow: limit lies inside the window, whose size Clusters has checked.
    const auto at = static_cast<std::int32_t>(limit);
    if (clusters->isBoundary(at)) return limit;
    // The limit falls inside a cluster, so the cut moves back to that cluster's start. For "a",
    // "e" and a two-byte combining accent with maxBytes 2, the boundaries are 1 and 4, and the
    // result is 1. A first cluster that is too long gives 0.
    const std::int32_t before = clusters->preceding(at);
    return before == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(before);
}

}  // namespace

bool isValidUtf8(std::string_view utf8) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII bytes are valid on their own and skip the decoder.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT also rejects overlong forms, surrogates and values above U+10FFFF.
        if (c < 0) return false;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        // The top 4 bits go into the lead byte and 6 into each trail byte: U+20AC becomes E2 82
        // AC.
        const char b[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

std::string repairingUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    forEachCodePoint(utf8, [&](char32_t c, std::size_t offset, std::size_t length) {
        // A genuine U+FFFD in the input takes three bytes, so length 1 marks a bad byte. Each one
        // grows to three bytes in the output, which can exceed the reserved size.
        if (c == kReplacement && length == 1) {
            appendUtf8(out, c);
        } else {
            out.append(utf8.substr(offset, length));
        }
    });
    return out;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    // Code points from U+10000 up need a surrogate pair, so this equals the length of toUtf16's
    // result.
    forEachCodePoint(utf8, [&](char32_t c, std::size_t, std::size_t) { units += c >= 0x10000 ? 2 : 1; });
    return units;
}

std::size_t codePointCount(std::string_view utf8) {
    std::size_t count = 0;
    forEachCodePoint(utf8, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

std::size_t graphemeCount(std::string_view utf8) {
    const ValidText text(utf8);
    if (text.view().empty()) return 0;
    Clusters clusters(text.view());
    std::size_t count = 0;
    // first() only moves to offset 0; each next() that succeeds then ends one cluster.
    clusters->first();
    while (clusters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: a code point never takes more UTF-16 units than UTF-8 bytes.
    out.reserve(utf8.size());
    forEachCodePoint(utf8, [&](char32_t c, std::size_t, std::size_t) {
        if (c >= 0x10000) {
            out += static_cast<char16_t>(U16_LEAD(c));
            out += static_cast<char16_t>(U16_TRAIL(c));
        } else {
            out += static_cast<char16_t>(c);
        }
    });
    return out;
}

std::string fromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    const std::size_t n = utf16.size();
    std::size_t i = 0;
    while (i < n) {
        UChar32 c;
        U16_NEXT(utf16.data(), i, n, c);
        // U16_NEXT joins a proper pair into one code point, so a surrogate that still shows up
        // here is unpaired.
        appendUtf8(out, U16_IS_SURROGATE(c) ? kReplacement : static_cast<char32_t>(c));
    }
    return out;
}

std::string prefixGraphemes(std::string_view utf8, std::size_t maxGraphemes) {
    return prefix(utf8, maxGraphemes, std::numeric_limits<std::size_t>::max());
}

std::string prefixBytes(std::string_view utf8, std::size_t maxBytes) {
    return prefix(utf8, std::numeric_limits<std::size_t>::max(), maxBytes);
}

std::string prefix(std::string_view utf8, std::size_t maxGraphemes, std::size_t maxBytes) {
    // Repair comes before measuring, so a bad byte counts as three bytes against maxBytes: a lone
    // FF with maxBytes 2 gives an empty string.
    const ValidText text(utf8);
    const std::string_view s = text.view();
    if (s.size() <= maxBytes && s.size() <= maxGraphemes) {
        // Every cluster has at least one byte, so the whole text fits both limits.
        return std::string(s);
    }
    return std::string(s.substr(0, cutLength(s, maxGraphemes, maxBytes)));
}

// Tab and line breaks are in this category too, so removingControlAndFormat joins lines together.
bool isControl(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_CONTROL_CHAR; }

// Includes the zero-width joiner, so removing these splits joined emoji into their parts.
bool isFormat(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_FORMAT_CHAR; }

bool isWhitespaceOrNewline(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0; }

std::string removingControlAndFormat(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    forEachCodePoint(utf8, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (isControl(c) || isFormat(c)) return;
        if (c == kReplacement && length == 1) {
            appendUtf8(out, c);
        } else {
            out.append(utf8.substr(offset, length));
        }
    });
    return out;
}

std::string trimmingWhitespace(std::string_view utf8) {
    const ValidText text(utf8);
    const std::string_view s = text.view();
    // begin at s.size() means no visible character has been seen yet. For " a b " begin becomes 1
    // and end finishes at 4, which keeps the inner space.
    std::size_t begin = s.size();
    std::size_t end = 0;
    forEachCodePoint(s, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (isWhitespaceOrNewline(c)) return;
        if (begin == s.size()) begin = offset;
        end = offset + length;
    });
    // Holds for empty or all-whitespace text, where end is still 0.
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte sequences lie outside A-Z, so non-ASCII letters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace morlane::text
