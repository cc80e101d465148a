#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

// The name a phone gives itself. A name from the phone is untrusted text, so every name is
// cleaned by `sanitized` before it is shown or stored.
struct PhoneIdentity {
    static constexpr std::size_t maxNameCharacters = 40;
    static constexpr std::size_t maxBodyBytes = 1024;

    std::string name;

    // Separators, controls, format characters, surrogates, private-use and unassigned code
    // points become spaces; runs of whitespace collapse to one space and the ends are trimmed;
    // at most 40 characters (grapheme clusters) are kept. Nothing when nothing is left.
    static std::optional<std::string> sanitized(std::string_view text);

    // The cleaned name from a JSON body {"name": ...}; nothing for an absent body, one over
    // 1024 bytes, one that does not decode, or a name that cleans to nothing. Never fails.
    static std::optional<std::string> decode(const std::optional<Bytes>& body);

    Json toJson() const;
    static PhoneIdentity fromJson(const Json& json);

    bool operator==(const PhoneIdentity&) const = default;
};

}  // namespace morlane
