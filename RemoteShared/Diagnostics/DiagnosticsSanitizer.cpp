#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

#include <cstdlib>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Foundation/Paths.hpp"

namespace morlane {

struct DiagnosticsSanitizer::Rule {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
};

namespace {

struct RuleText {
    const char* pattern;
    const char* replacement;
};

// Applied in this order, each replacing every match in the result of the one before. A URL
// goes before its host or address, an e-mail address before its domain, a UUID before its
// hexadecimal groups could pass for an IPv6 address or a token. No replacement holds a
// template escape ("$" or "\").
constexpr RuleText kRules[] = {
    {R"([A-Za-z][A-Za-z0-9+.-]*://\S+)", "[url]"},
    {R"([^\s@]+@[^\s@]+\.[^\s@]+)", "[email]"},
    {R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)", "[id]"},
    {R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)", "[ip]"},
    {R"((?:[0-9A-Fa-f]{1,4}:){3,7}[0-9A-Fa-f]{1,4}|[0-9A-Fa-f:]*::[0-9A-Fa-f:]*[0-9A-Fa-f])", "[ip]"},
    {R"(\b(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}\b)", "[host]"},
    {R"((?=[A-Za-z0-9+/_=-]*[0-9])(?=[A-Za-z0-9+/_=-]*[A-Za-z])[A-Za-z0-9+/_=-]{20,})", "[redacted]"},
    {R"(/Users/[^/\s]+)", "/Users/[user]"},
    // Linux user folders: /home/<name>, and root's home as a whole path component.
    {R"(/home/[^/\s]+)", "/home/[user]"},
    {R"((?<![A-Za-z0-9._~-])/root\b)", "/[user]"},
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
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    try {
        return paths::home().string();
    } catch (...) {
        return {};
    }
}

}  // namespace

DiagnosticsSanitizer::DiagnosticsSanitizer(std::string_view homeFolder) {
    std::string home(homeFolder);
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    const auto slash = home.rfind('/');
    // The actual home folder, wherever it lies, loses its last component (the user name in
    // every usual layout). It runs first, before other rules could break the path apart.
    if (!home.empty() && home.front() == '/' && home.size() > 1 && slash != std::string::npos &&
        slash + 1 < home.size()) {
        const auto homeText = icu::UnicodeString::fromUTF8(home);
        const auto parent = icu::UnicodeString::fromUTF8(home.substr(0, slash));
        auto rule = std::make_unique<Rule>();
        rule->pattern = compile(quotedPattern(homeText) + icu::UnicodeString(u"(?![^/\\s])"));
        rule->replacement = quotedReplacement(parent) + icu::UnicodeString(u"/[user]");
        rules_.push_back(std::move(rule));
    }
    for (const auto& text : kRules) {
        auto rule = std::make_unique<Rule>();
        rule->pattern = compile(icu::UnicodeString::fromUTF8(text.pattern));
        rule->replacement = icu::UnicodeString::fromUTF8(text.replacement);
        rules_.push_back(std::move(rule));
    }
}

DiagnosticsSanitizer::~DiagnosticsSanitizer() = default;

const DiagnosticsSanitizer& DiagnosticsSanitizer::shared() {
    // Initialised once, thread-safely, on first use.
    static const DiagnosticsSanitizer instance(homeFolderOfProcess());
    return instance;
}

std::string DiagnosticsSanitizer::clean(std::string_view text, std::size_t limit) {
    return shared().cleaned(text, limit);
}

namespace {

// A character (grapheme cluster) iterator per thread, cloned from one prototype.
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

std::string DiagnosticsSanitizer::cleaned(std::string_view text, std::size_t limit) const {
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (const auto& rule : rules_) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(rule->pattern->matcher(current, status));
        if (U_FAILURE(status) || !matcher) std::abort();
        icu::UnicodeString replaced = matcher->replaceAll(rule->replacement, status);
        if (U_FAILURE(status)) std::abort();
        current = std::move(replaced);
    }
    current.findAndReplace(icu::UnicodeString(u'\n'), icu::UnicodeString(u' '));

    // A text of at most `limit` UTF-16 units has at most `limit` characters.
    if (static_cast<std::size_t>(current.length()) > limit) {
        icu::BreakIterator& characters = characterIterator();
        characters.setText(current);
        characters.first();
        int32_t cut = 0;
        for (std::size_t count = 0; count < limit; ++count) cut = characters.next();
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
