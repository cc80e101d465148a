/*
 * Turns the bytes received on one connection into a request or a refusal, builds the bytes of the
 * answer, and checks headers of a parsed request. parse keeps no state between calls: it starts
 * again from the first byte each time, and NeedMore tells the caller to come back with a longer
 * buffer. It stores header names in lower case, and the browser check depends on that because it
 * looks up lower-case names. The guard functions work on their arguments alone, so they can run in
 * any order.
 */
#include "RemoteHost/AgentBridge/AgentBridgeHTTP.hpp"

#include <algorithm>
#include <charconv>

#include "Foundation/Text.hpp"

namespace morlane {

namespace AgentBridgeHTTP {

std::string_view reason(Status status) {
    switch (status) {
        case Status::ok: return "OK";
        case Status::accepted: return "Accepted";
        case Status::badRequest: return "Bad Request";
        case Status::unauthorized: return "Unauthorized";
        case Status::forbidden: return "Forbidden";
        case Status::notFound: return "Not Found";
        case Status::methodNotAllowed: return "Method Not Allowed";
        case Status::requestTimeout: return "Request Timeout";
        case Status::payloadTooLarge: return "Payload Too Large";
        case Status::unsupportedMediaType: return "Unsupported Media Type";
        case Status::tooManyRequests: return "Too Many Requests";
        case Status::serviceUnavailable: return "Service Unavailable";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; response would then
    // send an empty reason.
    return "";
}

std::optional<Status> statusFromCode(int code) {
    // This list is kept by hand: a status added to the enum stays unknown here until it is added
    // too.
    for (Status s : {Status::ok, Status::accepted, Status::badRequest, Status::unauthorized, Status::forbidden,
                     Status::notFound, Status::methodNotAllowed, Status::requestTimeout, Status::payloadTooLarge,
                     Status::unsupportedMediaType, Status::tooManyRequests, Status::serviceUnavailable}) {
        if (static_cast<int>(s) == code) return s;
    }
    return std::nullopt;
}

namespace {

bool isVisible(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
}

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isHorizontalSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isHorizontalSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Keeps empty pieces: "a  b" split at one space gives "a", "" and "b", which is how parse refuses
// a doubled space in the request line, by its word count. There is at least one piece even for
// empty text, so taking the front is valid. The pieces are views and must not outlive the text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

}  // namespace

Parse parse(ByteView data) {
    constexpr Status bad = Status::badRequest;
    const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
    const auto end = all.find("\r\n\r\n");
    // Until the blank line arrives nothing is judged except the size, so a peer that never ends
    // its headers is refused instead of being waited for without limit.
    if (end == std::string_view::npos) {
        if (all.size() <= kMaxHeaderBlock) return NeedMore{};
        return bad;
    }
    if (end > kMaxHeaderBlock) return bad;
    const std::string_view block = all.substr(0, end);
    if (!text::isValidUtf8(block)) return bad;

    const auto lines = split(block, "\r\n");
    const auto words = split(lines.front(), " ");
    if (words.size() != 3) return bad;
    const std::string_view method = words[0], path = words[1], version = words[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;
    if (path.empty() || path.front() != '/' || path.size() > kMaxPath) return bad;
    if (!std::all_of(path.begin(), path.end(), isVisible)) return bad;
    if (path.find_first_of("?#") != std::string_view::npos) return bad;

    Request request;
    request.method = std::string(method);
    request.path = std::string(path);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return bad;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isVisible)) return bad;
        std::string lowered(name);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        // The insertion fails for a name already present, and names are lowered first, so "Host"
        // followed by "host" is a repeat. It is refused rather than one of the two values being
        // picked.
        if (!request.headers.emplace(std::move(lowered), std::string(trimmed(line.substr(colon + 1)))).second)
            return bad;
    }
    // The body is measured by Content-Length alone, so a request framed in another way could not
    // be delimited here.
    if (request.headers.contains("transfer-encoding")) return bad;

    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        const std::string& v = it->second;
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad;
        // Past leading zeros, any run of digits longer than the limit's is over it.
        const std::string_view digits = std::string_view(v).substr(std::min(v.find_first_not_of('0'), v.size()));
        // At most nine digits reach the conversion, so it cannot overflow and its result needs no
        // check. "0005000" becomes "5000", which passes here and is refused by the next line;
        // "000" becomes empty and leaves length at 0.
        if (digits.size() > 9) return Status::payloadTooLarge;
        std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (length > kMaxBody) return Status::payloadTooLarge;
    }
    // The 4 is the blank-line separator. With a declared length of 5, 3 received bytes wait, 5
    // complete the request and 6 are refused, so a second request sent right behind the first is
    // not accepted.
    const std::size_t received = all.size() - end - 4;
    if (received < length) return NeedMore{};
    if (received > length) return bad;
    request.body.assign(data.begin() + static_cast<std::ptrdiff_t>(end + 4), data.end());
    return request;
}

std::string response(Status status, std::string_view json) {
    std::string out = "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " + std::string(reason(status)) +
                      "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(json.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n\r\n";
    out += json;
    return out;
}

}  // namespace AgentBridgeHTTP

namespace AgentBridgeGuard {

bool looksLikeBrowser(const std::map<std::string, std::string>& headers) {
    return headers.contains("origin") || headers.contains("sec-fetch-site") || headers.contains("sec-fetch-mode");
}

bool hostIsLocal(const std::optional<std::string>& host, std::uint16_t port) {
    if (!host) return false;
    const std::string p = std::to_string(port);
    return *host == "127.0.0.1:" + p || *host == "localhost:" + p;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    // The length difference is recorded up front because the shorter text is padded with zeros
    // below; otherwise "a" would equal "a" followed by a zero byte.
    unsigned diff = a.size() != b.size() ? 1U : 0U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
        diff |= x ^ y;
    }
    return diff == 0;
}

bool isAuthorized(const std::optional<std::string>& authorization, std::string_view token) {
    // Seven is the length of "bearer " with its space, so at least one character must follow it.
    // An empty token can therefore never be matched.
    if (!authorization || authorization->size() <= 7) return false;
    std::string scheme = authorization->substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const bool schemeOk = scheme == "bearer ";
    // Evaluated even when the scheme is wrong, so both checks have run before the answer is
    // formed.
    const bool tokenOk = constantTimeEqual(std::string_view(*authorization).substr(7), token);
    return schemeOk && tokenOk;
}

}  // namespace AgentBridgeGuard

}  // namespace morlane
