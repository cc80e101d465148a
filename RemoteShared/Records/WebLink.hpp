#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morlane {

// A strict reading of an absolute URL in the generic "scheme://authority/path?query#fragment"
// form, enough for the link and origin checks of the records. Characters outside the URL
// character set (spaces, controls, unbalanced "%" escapes) fail the parse; bytes of non-ASCII
// characters are allowed.
struct WebLink {
    std::string scheme;                  // as written
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;     // absent without an authority; IPv6 keeps its brackets
    std::optional<std::string> port;     // digits as written
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<WebLink> parse(std::string_view text);

    bool operator==(const WebLink&) const = default;
};

}  // namespace morlane
