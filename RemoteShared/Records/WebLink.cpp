/*
 * Splits a URL into its parts and refuses text with characters that a part may not hold. parse()
 * works on a shrinking view: it takes the scheme off the front, fragment and query off the back,
 * then the authority, and what remains is the path. Parts are stored as written, with percent
 * escapes left undecoded.
 */
#include "RemoteShared/Records/WebLink.hpp"

#include <cstring>

namespace morlane {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a URL may hold outside its delimiters: unreserved, sub-delims, ":" and "@";
// bytes of non-ASCII characters are taken as written.
bool isPlain(unsigned char c) {
    if (c >= 0x80) return true;
    if (isAlpha(c) || isDigit(c)) return true;
    // strchr also matches the terminating zero of its text, so a zero byte is excluded separately.
    return std::strchr("-._~!$&'()*+,;=:@", c) != nullptr && c != 0;
}

// Every byte plain, "%" with two hex digits, or one of `extra`.
bool wellFormed(std::string_view part, const char* extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        if (c == '%') {
            // Both digits must lie inside the part: "%41" passes, "%4" at the end does not.
            if (i + 2 >= part.size() || !isHex(static_cast<unsigned char>(part[i + 1])) ||
                !isHex(static_cast<unsigned char>(part[i + 2]))) {
                return false;
            }
            i += 2;
            continue;
        }
        if (isPlain(c)) continue;
        if (c != 0 && std::strchr(extra, c) != nullptr) continue;
        return false;
    }
    return true;
}

}  // namespace

std::optional<WebLink> WebLink::parse(std::string_view text) {
    WebLink link;

    // Scheme.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!isAlpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!isAlpha(u) && !isDigit(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    link.scheme = std::string(scheme);
    std::string_view rest = text.substr(colon + 1);

    // Fragment and query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Cut off before the query is looked for, because a "?" after "#" belongs to the fragment:
        // "a:b#c?d" has fragment "c?d" and no query.
        const std::string_view fragment = rest.substr(hash + 1);
        if (!wellFormed(fragment, "/?")) return std::nullopt;
        link.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!wellFormed(query, "/?")) return std::nullopt;
        link.query = std::string(query);
        rest = rest.substr(0, question);
    }

    // Authority.
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        // Without a slash the position is npos, and substr then takes all that is left.
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            // The split is at the last "@", and wellFormed() accepts that character, so an earlier
            // one has to be refused here.
            if (userInfo.find('@') != std::string_view::npos || !wellFormed(userInfo, "")) {
                return std::nullopt;
            }
            const auto separator = userInfo.find(':');
            link.user = std::string(userInfo.substr(0, separator));
            // Only the first colon separates: "u:a:b" has password "a:b". "u:" sets an empty
            // password, while "u" sets none.
            if (separator != std::string_view::npos) {
                link.password = std::string(userInfo.substr(separator + 1));
            }
        }

        std::string_view host = authority;
        std::optional<std::string_view> port;
        // A bracketed host holds colons itself, so the port is looked for only after the "]".
        // "[::1]:80" gives host "[::1]", brackets kept, and port "80".
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
            const std::string_view inside = host.substr(1, host.size() - 2);
            if (inside.empty()) return std::nullopt;
            for (char c : inside) {
                const auto u = static_cast<unsigned char>(c);
                if (!isHex(u) && c != ':' && c != '.') return std::nullopt;
            }
        } else {
            if (const auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
                host = authority.substr(0, portColon);
                port = authority.substr(portColon + 1);
            }
            for (char c : host) {
                // The port was split off at the last colon, so another one here means text such as
                // "a:b:80"; wellFormed() would let it through.
                if (c == ':' || c == '[' || c == ']') return std::nullopt;
            }
            if (!wellFormed(host, "")) return std::nullopt;
        }
        if (port) {
            // An empty port, as in "host:", passes and is stored as empty text.
            for (char c : *port) {
                if (!isDigit(static_cast<unsigned char>(c))) return std::nullopt;
            }
            link.port = std::string(*port);
        }
        link.host = std::string(host);
    }

    // Without "//" everything after the scheme, less query and fragment, is the path: "mailto:a@b"
    // has path "a@b". An empty path is accepted.
    if (!wellFormed(rest, "/")) return std::nullopt;
    link.path = std::string(rest);
    return link;
}

}  // namespace morlane
