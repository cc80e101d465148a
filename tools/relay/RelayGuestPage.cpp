/*
 * Reads three files into memory once and then builds complete HTTP responses from that copy,
 * without going back to the disk. Loading is all or nothing: load fails when one file cannot be
 * read, so a page it returns has a body for each path. An answer of nullopt means the path belongs
 * to something else, which leaves the request to the caller.
 */
#include "tools/relay/RelayGuestPage.hpp"

#include <fstream>
#include <sstream>

namespace morlane::relay {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file inserts nothing here, which sets failbit on `text` alone, so the result is an
    // empty string and not nullopt.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string head(int status, const char* reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

const char* RelayGuestPage::contentSecurityPolicy() {
    return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'none'; "
           "media-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<RelayGuestPage> RelayGuestPage::load(const std::string& folder) {
    RelayGuestPage page;
    const std::pair<const char*, std::pair<const char*, const char*>> files[] = {
        {"/guest", {"index.html", "text/html; charset=utf-8"}},
        {"/guest.js", {"guest.js", "text/javascript; charset=utf-8"}},
        {"/guest.css", {"guest.css", "text/css; charset=utf-8"}},
    };
    for (const auto& [path, file] : files) {
        auto body = readWhole(folder + "/" + file.first);
        if (!body) return std::nullopt;
        page.files_[path] = File{file.second, std::move(*body)};
    }
    return page;
}

std::optional<std::string> RelayGuestPage::answer(const RelayHttp::Request& request) const {
    // The query, if any, is not part of the file's name.
    const std::string path = request.path.substr(0, request.path.find('?'));
    // The path is looked up before the method is judged, so a POST to an unknown path gives
    // nullopt and only a known path can give 405.
    const auto found = files_.find(path);
    if (found == files_.end()) return std::nullopt;
    if (request.method != "GET" && request.method != "HEAD") {
        return head(405, "Method Not Allowed") + "Allow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    const File& file = found->second;
    std::string out = head(200, "OK");
    out += "Content-Type: " + file.type + "\r\n";
    out += "Content-Length: " + std::to_string(file.body.size()) + "\r\n";
    out += std::string("Content-Security-Policy: ") + contentSecurityPolicy() + "\r\n";
    out += "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
           "Cross-Origin-Opener-Policy: same-origin\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    // HEAD gets the same headers as GET, with the Content-Length of the body it leaves out.
    if (request.method == "GET") out += file.body;
    return out;
}

}  // namespace morlane::relay
