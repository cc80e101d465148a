/*
 * Turns arbitrary text into a file name by stripping the path, cleaning the characters, trimming
 * and shortening, in that order. Trimming follows the filtering because a dropped character may
 * have stood in front of a leading dot. The length limit comes last and shortens the stem, not the
 * extension.
 */
#include "RemoteShared/Records/FileNameSanitizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "Foundation/Text.hpp"
#include "RemoteShared/Records/RecordChecks.hpp"

namespace morlane {

namespace {

// When ICU reports a failure the text comes back unnormalized, so the caller still has a name to
// clean.
std::string toNfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    const icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// Which characters count as unassigned depends on the Unicode data of the ICU library in use, so a
// newly added character may be dropped with one ICU and kept with another.
bool dropped(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace

std::string FileNameSanitizer::sanitize(std::string_view name) {
    // 1. The last non-empty piece between "/" and "\" separators.
    std::string_view last;
    std::size_t start = 0;
    // Runs one step past the end so that the final piece is closed like the others. Empty pieces
    // do not replace an earlier one: "a/b/" gives "b", while "///" leaves nothing and ends in the
    // fallback name.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (i > start) last = name.substr(start, i - start);
            start = i + 1;
        }
    }

    // 2-3. Canonical composition, then drop separators, controls, formats, surrogates and
    // unassigned scalars; ":" becomes "-".
    std::vector<char32_t> kept;
    for (char32_t c : records::scalars(toNfc(last))) {
        if (dropped(c)) continue;
        kept.push_back(c == U':' ? U'-' : c);
    }

    // 4-5. No leading dots or white space, no trailing white space.
    std::size_t first = 0;
    while (first < kept.size() && (kept[first] == U'.' || isWhitespace(kept[first]))) ++first;
    std::size_t end = kept.size();
    while (end > first && isWhitespace(kept[end - 1])) --end;

    std::string cleaned;
    for (std::size_t i = first; i < end; ++i) text::appendUtf8(cleaned, kept[i]);
    if (cleaned.empty()) return std::string(fallbackName);

    // 7-10. Stem within its budget, extension kept whole.
    auto [stem, extension] = split(cleaned);
    if (stem.empty()) stem = std::string(fallbackName);
    // The extension and its dot are paid for first: "txt" leaves 251 - 4 = 247 bytes for the stem.
    // With at most 16 extension bytes the budget stays at 234 or more, so the subtraction cannot
    // wrap.
    const std::size_t budget = extension ? maxNameBytes - (extension->size() + 1) : maxNameBytes;
    stem = truncate(stem, budget);
    return extension ? stem + "." + *extension : stem;
}

std::pair<std::string, std::optional<std::string>> FileNameSanitizer::split(std::string_view name) {
    const auto dot = name.rfind('.');
    // "archive.tar.gz" splits into "archive.tar" and "gz". ".profile" stays whole because its dot
    // comes first, and "notes.v 2" because of the space.
    if (dot != std::string_view::npos && dot != 0) {
        const std::string_view candidate = name.substr(dot + 1);
        const auto isAlnum = [](char c) { return records::isAsciiLetter(c) || records::isAsciiDigit(c); };
        if (records::bytesAre(candidate, 1, maxExtensionBytes, isAlnum)) {
            return {std::string(name.substr(0, dot)), std::string(candidate)};
        }
    }
    return {std::string(name), std::nullopt};
}

std::string FileNameSanitizer::truncate(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::string cut = text::prefixBytes(text, maxBytes);
    // A first cluster longer than the limit leaves nothing to keep.
    if (cut.empty()) return std::string(fallbackName);
    return cut;
}

}  // namespace morlane
