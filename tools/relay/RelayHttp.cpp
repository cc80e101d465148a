/*
 * Turns received bytes into a request, routes it by path and turns the result back into response
 * bytes. parse works on a buffer that the caller keeps growing while the result is incomplete. The
 * room services hand the work to RelayRooms, which adds to `outcomes` what must be sent or closed,
 * while push does its own token check, log write and duplicate check. The set of seen alerts lives
 * in memory, so a repeat is recognised only by the same RelayHttp object.
 */
#include "tools/relay/RelayHttp.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "Foundation/Text.hpp"
#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane::relay {

namespace {

// Returns a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A status without a case, such as the 503 from push, is sent with the phrase "Error".
const char* reasonPhrase(int status) {
    switch (status) {
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

RelayHttp::Response state(const char* word) {
    Json body = Json::object();
    body["state"] = word;
    return {202, writeJson(body, JsonForm::plain)};
}

// A room's name is the digest of its host token, so no stored secret is needed to check one. The
// comparison takes constant time so that its duration does not tell how much of the digest
// matched.
bool proves(const std::string& token, const std::string& room) {
    if (!hexText::isLowercase(token, 64) || !hexText::isLowercase(room, 64)) return false;
    return crypto::constantTimeEqual(asBytes(SecureRandom::digest(token)), asBytes(room));
}

}  // namespace

// Each call starts again at the front of the buffer. Once the head is whole, `request` has its
// method, path and headers even if the result is still incomplete because the body has not fully
// arrived.
RelayHttp::Parse RelayHttp::parse(std::string_view buffer, Request& request) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return buffer.size() > maximumHeadBytes ? Parse::tooLarge : Parse::incomplete;
    }
    if (headEnd > maximumHeadBytes) return Parse::tooLarge;
    std::string_view head = buffer.substr(0, headEnd);

    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t firstSpace = line.find(' ');
    // Passes npos on when there is no first space; npos + 1 would wrap to 0 and search from the
    // start of the line. In "GET /guest HTTP/1.1" the spaces are at 3 and 10, so the path is the 6
    // characters from 4.
    const std::size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos || !line.substr(secondSpace + 1).starts_with("HTTP/1.")) {
        return Parse::invalid;
    }
    // Clears what an earlier call left, since headers from that call would otherwise stay in the
    // map.
    request = Request{};
    request.method = std::string(line.substr(0, firstSpace));
    request.path = std::string(line.substr(firstSpace + 1, secondSpace - firstSpace - 1));

    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return Parse::invalid;
        // Names are lowercased because the lookups below and in isUpgrade use lowercase keys. A
        // repeated name keeps its last value.
        request.headers[text::asciiLowercased(trimmed(field.substr(0, colon)))] = std::string(trimmed(field.substr(colon + 1)));
    }

    if (request.headers.count("transfer-encoding")) return Parse::invalid;  // only Content-Length bodies
    std::size_t length = 0;
    if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
        const std::string& text = found->second;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), length);
        // The whole value must be a number: "12a" stops early, while "-1", an empty value and one
        // too big for size_t give an error code.
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return Parse::invalid;
        // Checked before the length is added to bodyStart, so that sum cannot overflow.
        if (length > maximumBodyBytes) return Parse::tooLarge;
    }
    const std::size_t bodyStart = headEnd + 4;
    // Without a Content-Length the length stays 0 and the request is complete as soon as its head
    // is. Bytes after the body are ignored.
    if (buffer.size() < bodyStart + length) return Parse::incomplete;
    request.body = std::string(buffer.substr(bodyStart, length));
    return Parse::complete;
}

bool RelayHttp::isUpgrade(const Request& request) {
    const auto upgrade = request.headers.find("upgrade");
    return request.method == "GET" && upgrade != request.headers.end() && text::asciiLowercased(upgrade->second) == "websocket";
}

std::string RelayHttp::format(const Response& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (!response.body.empty()) out += "Content-Type: application/json\r\n";
    // HTTP does not allow a Content-Length or a body in a 204 response.
    if (response.status != 204) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (response.status != 204) out += response.body;
    return out;
}

RelayHttp::RelayHttp(RelayRooms& rooms, std::optional<std::string> pushLogPath, std::function<double()> now)
    : rooms_(rooms), pushLogPath_(std::move(pushLogPath)), now_(std::move(now)) {}

// Paths must match exactly, so one with a query string gets 404 here. The path is judged before
// the method.
RelayHttp::Response RelayHttp::handle(const Request& request, std::vector<RelayRooms::Outcome>& outcomes) {
    if (request.path == "/v1/rooms/forget") {
        return request.method == "POST" ? forget(request, outcomes) : Response{405, {}};
    }
    if (request.path == "/v1/dev/close-host") {
        return request.method == "POST" ? closeHost(request, outcomes) : Response{405, {}};
    }
    if (request.path == "/v1/dev/guest-reset") {
        if (request.method != "POST") return {405, {}};
        rooms_.resetGuests(outcomes);
        return {204, {}};
    }
    if (request.path == "/v1/push/event") {
        return request.method == "POST" ? push(request) : Response{405, {}};
    }
    return {404, {}};
}

namespace {

// The {"room","token"} body of the room services; absent when the body is not that.
std::optional<std::pair<std::string, std::string>> roomAndToken(const std::string& text) {
    try {
        const Json json = parseJson(text);
        const JsonObject body(json);
        return std::pair{body.get<std::string>("room"), body.get<std::string>("token")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

RelayHttp::Response RelayHttp::forget(const Request& request, std::vector<RelayRooms::Outcome>& outcomes) {
    const auto fields = roomAndToken(request.body);
    if (!fields) return {400, {}};
    // The result only says whether the token fits the room. A room that does not exist still gives
    // 204, so repeating a request that worked succeeds again.
    return rooms_.forget(fields->first, fields->second, outcomes) ? Response{204, {}} : Response{401, {}};
}

RelayHttp::Response RelayHttp::closeHost(const Request& request, std::vector<RelayRooms::Outcome>& outcomes) {
    const auto fields = roomAndToken(request.body);
    if (!fields) return {400, {}};
    return rooms_.closeHost(fields->first, fields->second, outcomes) ? Response{204, {}} : Response{401, {}};
}

RelayHttp::Response RelayHttp::push(const Request& request) {
    Json entry = Json::object();
    std::string room;
    std::string hostToken;
    std::string id;
    try {
        const Json json = parseJson(request.body);
        const JsonObject body(json);
        room = body.get<std::string>("room");
        hostToken = body.get<std::string>("hostToken");
        id = body.get<std::string>("id");
        entry["room"] = room;
        entry["id"] = id;
        entry["kind"] = body.get<std::string>("kind");
        entry["event"] = body.get<std::string>("event");
        entry["sessionHash"] = body.get<std::string>("sessionHash");
        entry["raisedAt"] = body.get<std::int64_t>("raisedAt");
    } catch (const std::exception&) {
        return {400, {}};
    }
    // Comes before the duplicate lookup, so only a caller with the room's token learns that an id
    // is already held.
    if (!proves(hostToken, room)) return {401, {}};
    // The room is known to be 64 hex characters by now, so the first slash always ends it and two
    // different pairs cannot give the same key, even if an id contains a slash.
    std::string key = room + "/" + id;
    if (seenAlerts_.contains(key)) return state("held");
    entry["receivedAt"] = now_();
    // The id counts as seen only once the event is written: a retry after a 503 must write it.
    if (pushLogPath_) {
        std::ofstream log(*pushLogPath_, std::ios::app | std::ios::binary);
        log << writeJson(entry, JsonForm::log) << '\n';
        // Pushes the buffered line out now, so that a failed write shows in the stream's state
        // before it is tested.
        log.flush();
        if (!log) return {503, {}};
    }
    seenAlerts_.insert(std::move(key));
    return state("accepted");
}

bool RelayHttp::canAppend(const std::string& path) {
    std::ofstream log(path, std::ios::app | std::ios::binary);
    return static_cast<bool>(log);
}

}  // namespace morlane::relay
