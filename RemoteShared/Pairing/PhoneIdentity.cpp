#include "RemoteShared/Pairing/PhoneIdentity.hpp"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace morlane {

namespace {

bool becomesSpace(UChar32 c) {
    switch (u_charType(c)) {
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<std::string> PhoneIdentity::sanitized(std::string_view text) {
    // Step 1: replace the unwanted code points by spaces.
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString replaced;
    for (int32_t i = 0; i < source.length();) {
        UChar32 c = source.char32At(i);
        replaced.append(becomesSpace(c) ? UChar32(0x20) : c);
        i += U16_LENGTH(c);
    }

    // Step 2: split into words at every whitespace character (a grapheme cluster whose first
    // code point is white space) and join them with single spaces, keeping at most 40 clusters.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::nullopt;
    clusters->setText(replaced);

    std::vector<icu::UnicodeString> kept;  // the clusters of the result, spaces included
    bool pendingSpace = false;
    for (int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
         start = end, end = clusters->next()) {
        if (u_isUWhiteSpace(replaced.char32At(start))) {
            pendingSpace = !kept.empty();
            continue;
        }
        if (pendingSpace) {
            kept.emplace_back(UChar32(0x20));
            pendingSpace = false;
            if (kept.size() >= maxNameCharacters) break;
        }
        kept.emplace_back(replaced, start, end - start);
        if (kept.size() >= maxNameCharacters) break;
    }
    // Steps 3 and 4: the cut may end on a space; trim it.
    while (!kept.empty() && kept.back() == icu::UnicodeString(UChar32(0x20))) kept.pop_back();
    if (kept.empty()) return std::nullopt;

    icu::UnicodeString joined;
    for (const auto& cluster : kept) joined.append(cluster);
    std::string result;
    joined.toUTF8String(result);
    return result;
}

std::optional<std::string> PhoneIdentity::decode(const std::optional<Bytes>& body) {
    if (!body || body->size() > maxBodyBytes) return std::nullopt;
    try {
        return sanitized(fromJson(parseJson(toString(*body))).name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json PhoneIdentity::toJson() const {
    Json json = Json::object();
    json["name"] = name;
    return json;
}

PhoneIdentity PhoneIdentity::fromJson(const Json& json) {
    return PhoneIdentity{JsonObject(json).get<std::string>("name")};
}

}  // namespace morlane
