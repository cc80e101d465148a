#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

#include <cstdlib>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Foundation/Paths.hpp"

namespace morlane {

// A compiled rule. `needle` and `minLength` are necessary conditions for a match, used to
// skip the pattern where it cannot match. `wordLocal` marks a rule whose matches never
// contain white space and whose look-arounds and word boundaries treat white space like
// the edge of the text, so running it word by word gives exactly the replace-all result.
struct DiagnosticsSanitizer::Rule {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
    icu::UnicodeString needle;
    int32_t minLength = 0;
    bool wordLocal = true;
};

namespace {

struct RuleText {
    const char* pattern;
    const char* replacement;
    const char16_t* needle;
    int32_t minLength;
};

// Applied in this order, each replacing every match in the result of the one before. A URL
// goes before its host or address, an e-mail address before its domain, a UUID before its
// hexadecimal groups could pass for an IPv6 address or a token. No replacement holds a
// template escape ("$" or "\").
constexpr RuleText kRules[] = {
    {R"([A-Za-z][A-Za-z0-9+.-]*://\S+)", "[url]", u"://", 5},
    {R"([^\s@]+@[^\s@]+\.[^\s@]+)", "[email]", u"@", 5},
    {R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)", "[id]", u"-", 36},
    {R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)", "[ip]", u".", 7},
    {R"((?:[0-9A-Fa-f]{1,4}:){3,7}[0-9A-Fa-f]{1,4}|[0-9A-Fa-f:]*::[0-9A-Fa-f:]*[0-9A-Fa-f])", "[ip]", u":", 3},
    {R"(\b(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}\b)", "[host]", u".", 4},
    {R"((?=[A-Za-z0-9+/_=-]*[0-9])(?=[A-Za-z0-9+/_=-]*[A-Za-z])[A-Za-z0-9+/_=-]{20,})", "[redacted]", u"", 20},
    {R"(/Users/[^/\s]+)", "/Users/[user]", u"/Users/", 8},
    // Linux user folders: /home/<name>, and root's home as a whole path component.
    {R"(/home/[^/\s]+)", "/home/[user]", u"/home/", 7},
    {R"((?<![A-Za-z0-9._~-])/root\b)", "/[user]", u"/root", 5},
};

std::unique_ptr<icu::RegexPattern> compile(const icu::UnicodeString& pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        // The patterns are constants of this file (or a quoted folder path): a failure is a
        // programming error.
        std::abort();
    }
    return compiled;
}

// Quotes every ASCII character that is not a letter or digit, so the text matches itself.
icu::UnicodeString quotedPattern(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text.charAt(i);
        const bool asciiAlnum = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        if (c < 0x80 && !asciiAlnum) out.append(u'\\');
        out.append(c);
    }
    return out;
}

// Escapes the replacement template's two special characters.
icu::UnicodeString quotedReplacement(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text.charAt(i);
        if (c == u'$' || c == u'\\') out.append(u'\\');
        out.append(c);
    }
    return out;
}

std::string homeFolderOfProcess() {
    try {
        return paths::home().string();
    } catch (...) {
        return {};
    }
}

// Characters that separate words here. Every one is white space to the patterns (\s) and
// none is a word character, so splitting on them never changes what a word-local rule finds.
bool separates(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

bool contains(const icu::UnicodeString& text, int32_t start, int32_t end, const icu::UnicodeString& needle) {
    return needle.isEmpty() || text.indexOf(needle, start, end - start) >= 0;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher) std::abort();
    icu::UnicodeString replaced = matcher->replaceAll(replacement, status);
    if (U_FAILURE(status)) std::abort();
    return replaced;
}

// A character (grapheme cluster) iterator per thread.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) std::abort();
        return it;
    }();
    return *iterator;
}

}  // namespace

DiagnosticsSanitizer::DiagnosticsSanitizer(std::string_view homeFolder) {
    std::string home(homeFolder);
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    const auto slash = home.rfind('/');
    // The actual home folder, wherever it lies, loses its last component (the user name in
    // every usual layout). It runs first, before other rules could break the path apart, on
    // the whole text (a home folder may contain spaces).
    if (home.size() > 1 && home.front() == '/' && slash != std::string::npos && slash + 1 < home.size()) {
        const auto homeText = icu::UnicodeString::fromUTF8(home);
        auto rule = std::make_unique<Rule>();
        rule->pattern = compile(icu::UnicodeString(u"(?<![A-Za-z0-9._~-])") + quotedPattern(homeText) +
                                icu::UnicodeString(u"(?![^/\\s])"));
        rule->replacement =
            quotedReplacement(icu::UnicodeString::fromUTF8(home.substr(0, slash))) + icu::UnicodeString(u"/[user]");
        rule->needle = homeText;
        rule->minLength = homeText.length();
        rule->wordLocal = false;
        rules_.push_back(std::move(rule));
    }
    for (const auto& text : kRules) {
        auto rule = std::make_unique<Rule>();
        rule->pattern = compile(icu::UnicodeString::fromUTF8(text.pattern));
        rule->replacement = icu::UnicodeString::fromUTF8(text.replacement);
        rule->needle = icu::UnicodeString(text.needle);
        rule->minLength = text.minLength;
        rules_.push_back(std::move(rule));
    }
}

DiagnosticsSanitizer::~DiagnosticsSanitizer() = default;

const DiagnosticsSanitizer& DiagnosticsSanitizer::shared() {
    // Built once, thread-safely, on first use.
    static const DiagnosticsSanitizer instance(homeFolderOfProcess());
    return instance;
}

std::string DiagnosticsSanitizer::clean(std::string_view text, std::size_t limit) {
    return shared().cleaned(text, limit);
}

std::string DiagnosticsSanitizer::cleaned(std::string_view text, std::size_t limit) const {
    icu::UnicodeString current =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (const auto& rule : rules_) {
        if (!rule->wordLocal) {
            if (current.length() >= rule->minLength && contains(current, 0, current.length(), rule->needle)) {
                current = replaceAll(*rule->pattern, current, rule->replacement);
            }
            continue;
        }
        // Word by word, running the pattern only on words that could hold a match.
        icu::UnicodeString out;
        int32_t copied = 0;
        const int32_t length = current.length();
        int32_t start = 0;
        while (start < length) {
            while (start < length && separates(current.charAt(start))) ++start;
            int32_t end = start;
            while (end < length && !separates(current.charAt(end))) ++end;
            if (end - start >= rule->minLength && contains(current, start, end, rule->needle)) {
                const icu::UnicodeString word(current, start, end - start);
                const icu::UnicodeString replaced = replaceAll(*rule->pattern, word, rule->replacement);
                if (replaced != word) {
                    out.append(current, copied, start - copied).append(replaced);
                    copied = end;
                }
            }
            start = end;
        }
        if (copied > 0) {
            out.append(current, copied, length - copied);
            current = std::move(out);
        }
    }
    current.findAndReplace(icu::UnicodeString(u'\n'), icu::UnicodeString(u' '));

    // A text of at most `limit` UTF-16 units has at most `limit` characters.
    if (static_cast<std::size_t>(current.length()) > limit) {
        icu::BreakIterator& characters = characterIterator();
        characters.setText(current);
        characters.first();
        int32_t cut = 0;
        for (std::size_t count = 0; count < limit && cut != icu::BreakIterator::DONE; ++count) cut = characters.next();
        if (cut != icu::BreakIterator::DONE && characters.next() != icu::BreakIterator::DONE) {
            current.truncate(cut);
            current.append(u'\u2026');
        }
    }
    std::string out;
    current.toUTF8String(out);
    return out;
}

}  // namespace morlane
