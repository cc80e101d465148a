#pragma once

#include <map>
#include <optional>
#include <string>

#include "tools/relay/RelayHttp.hpp"

namespace morlane::relay {

// The guest page that invite links open: "/guest" (the page), "/guest.js" and "/guest.css",
// read once from a folder. Every answer forbids everything the page does not need: scripts,
// styles and connections only from this origin, no frames, forms, plugins or base changes, no
// referrer (the link's fragment holds the invite secret), nothing cached.
class RelayGuestPage {
public:
    // Reads index.html, guest.js and guest.css from `folder`; nullopt when one cannot be read.
    static std::optional<RelayGuestPage> load(const std::string& folder);

    // The whole HTTP answer when the request is for one of the page's paths; nullopt otherwise.
    std::optional<std::string> answer(const RelayHttp::Request& request) const;

    static const char* contentSecurityPolicy();

private:
    struct File {
        std::string type;
        std::string body;
    };
    std::map<std::string, File> files_;
};

}  // namespace morlane::relay
