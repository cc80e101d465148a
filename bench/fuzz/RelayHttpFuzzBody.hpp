#pragma once

// The property behind the relay HTTP fuzzer, shared by the libFuzzer harness and the unit test
// that runs it over the committed seeds and their mutations. The input is what a client sends
// on the relay's port. The parser reads one request from its start: a complete request keeps
// the body its Content-Length names, reads the same with more bytes behind it, and gets an
// answer from the services with one of their statuses. Accepted: a complete request.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/relay/RelayHttp.hpp"

namespace morlane::fuzz {

enum class RelayHttpFuzzOutcome { rejected, accepted, mismatch };

inline bool sameRequest(const relay::RelayHttp::Request& a, const relay::RelayHttp::Request& b) {
    return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

inline RelayHttpFuzzOutcome relayHttpFuzzBody(const std::uint8_t* data, std::size_t size) {
    using O = RelayHttpFuzzOutcome;
    using relay::RelayHttp;
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    RelayHttp::Request request;
    const RelayHttp::Parse state = RelayHttp::parse(buffer, request);
    if (state != RelayHttp::Parse::complete) return O::rejected;

    const auto length = request.headers.find("content-length");
    const std::size_t named = length == request.headers.end() ? 0 : std::stoull(length->second);
    if (request.body.size() != named || named > RelayHttp::maximumBodyBytes) return O::mismatch;
    RelayHttp::Request again;
    const std::string longer = std::string(buffer) + "GET / HTTP/1.1\r\n\r\n";
    if (RelayHttp::parse(longer, again) != RelayHttp::Parse::complete || !sameRequest(again, request)) return O::mismatch;
    RelayHttp::isUpgrade(request);

    relay::RelayRooms rooms{relay::RelayRooms::Options{{}, 600, 300, 3600, 3600, [] { return 1.0; }}};
    RelayHttp http(rooms, std::nullopt, [] { return 1.0; });
    std::vector<relay::RelayRooms::Outcome> outcomes;
    const RelayHttp::Response response = http.handle(request, outcomes);
    static const std::set<int> statuses{202, 204, 400, 401, 404, 405};
    if (statuses.count(response.status) == 0 || RelayHttp::format(response).empty()) return O::mismatch;
    return O::accepted;
}

}  // namespace morlane::fuzz
