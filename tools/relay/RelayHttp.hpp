#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/relay/RelayRooms.hpp"

namespace morlane::relay {

// The relay's two HTTP services, on the same port as "/signal":
//  POST /v1/rooms/forget  {"room","token"}: 204 when the token hashes to the room (the room
//                         is forgotten and its peers closed), 401 when it does not.
//  POST /v1/push/event    {"room","hostToken","id","kind","event","sessionHash","raisedAt"}:
//                         202 {"state":"accepted"} (appended to the push log) or
//                         {"state":"held"} for an id accepted before; 503 when the push log
//                         cannot be written (the id stays unseen, so a retry writes it); 401
//                         when the host token does not hash to the room.
//  POST /v1/dev/close-host {"room","token"}: 204 when the host token hashes to the room (the
//                         room's host connection is closed), 401 when it does not.
//  POST /v1/dev/guest-reset: 204; the guest service restarts (RelayRooms::resetGuests).
// Malformed requests get 400, other paths 404, other methods 405. The push log never
// records the host token.
class RelayHttp {
public:
    static constexpr std::size_t maximumHeadBytes = 16384;
    static constexpr std::size_t maximumBodyBytes = 65536;

    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Response {
        int status;
        std::string body;  // JSON when not empty
    };
    enum class Parse { incomplete, complete, invalid, tooLarge };

    // Reads one request from the start of `buffer`.
    static Parse parse(std::string_view buffer, Request& request);
    // True when the head so far is a WebSocket upgrade request (a complete head is needed).
    static bool isUpgrade(const Request& request);
    static std::string format(const Response& response);
    // True when `path` can be opened for appending (it is created when missing).
    static bool canAppend(const std::string& path);

    RelayHttp(RelayRooms& rooms, std::optional<std::string> pushLogPath, std::function<double()> now);

    Response handle(const Request& request, std::vector<RelayRooms::Outcome>& outcomes);

private:
    Response forget(const Request& request, std::vector<RelayRooms::Outcome>& outcomes);
    Response push(const Request& request);
    Response closeHost(const Request& request, std::vector<RelayRooms::Outcome>& outcomes);

    RelayRooms& rooms_;
    std::optional<std::string> pushLogPath_;
    std::function<double()> now_;
    std::set<std::string> seenAlerts_;
};

}  // namespace morlane::relay
