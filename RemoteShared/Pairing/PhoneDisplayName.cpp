/*
 * Turns the name a phone gave itself into the text to show, cleaning it before comparing it with
 * the bare model names.
 */
#include "RemoteShared/Pairing/PhoneDisplayName.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "RemoteShared/Pairing/PhoneIdentity.hpp"

namespace morlane {

std::string PhoneDisplayName::display(const std::optional<std::string>& name) {
    std::optional<std::string> cleaned = name ? PhoneIdentity::sanitized(*name) : std::nullopt;
    if (!cleaned) return "Your iPhone";
    icu::UnicodeString lower = icu::UnicodeString::fromUTF8(*cleaned);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // lowercase "IPAD" with a dotless i and miss the match.
    lower.toLower(icu::Locale::getRoot());
    std::string folded;
    lower.toUTF8String(folded);
    if (folded == "iphone") return "Your iPhone";
    if (folded == "ipad") return "Your iPad";
    if (folded == "ipod touch") return "Your iPod touch";
    return *cleaned;
}

}  // namespace morlane
