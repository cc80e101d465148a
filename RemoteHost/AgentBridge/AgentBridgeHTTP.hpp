#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Foundation/Bytes.hpp"

namespace morlane {

// The small HTTP/1.x subset the agent bridge speaks: one request per connection, a bounded
// header block, a bounded body of declared length, no chunking, a JSON answer, then close.
// Pure: no sockets, files or clocks.
namespace AgentBridgeHTTP {

enum class Status : int {
    ok = 200,
    accepted = 202,
    badRequest = 400,
    unauthorized = 401,
    forbidden = 403,
    notFound = 404,
    methodNotAllowed = 405,
    requestTimeout = 408,
    payloadTooLarge = 413,
    unsupportedMediaType = 415,
    tooManyRequests = 429,
    serviceUnavailable = 503,
};
std::string_view reason(Status status);
std::optional<Status> statusFromCode(int code);

inline constexpr std::size_t kMaxHeaderBlock = 8192;
inline constexpr std::size_t kMaxBody = 4096;
inline constexpr std::size_t kMaxPath = 256;

struct Request {
    std::string method;                          // as sent
    std::string path;                            // begins with "/"
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
    Bytes body;
    bool operator==(const Request&) const = default;
};

struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};
using Parse = std::variant<Request, Status, NeedMore>;  // a request, a refusal, or wait for more

// Judges everything received so far on one connection; call again with the whole buffer
// whenever more bytes arrive. Refusals are 400, or 413 for a declared body over 4096 bytes.
Parse parse(ByteView data);

// The complete answer: status line (always HTTP/1.1), JSON headers, then the body.
std::string response(Status status, std::string_view json);

}  // namespace AgentBridgeHTTP

namespace AgentBridgeGuard {

// True when any header a browser adds to a cross-site request is present.
bool looksLikeBrowser(const std::map<std::string, std::string>& headers);
// True only for exactly "127.0.0.1:<port>" or "localhost:<port>".
bool hostIsLocal(const std::optional<std::string>& host, std::uint16_t port);
// Compares in time that depends only on the longer length.
bool constantTimeEqual(std::string_view a, std::string_view b);
// "bearer " in any capitalisation, one space, then exactly the token.
bool isAuthorized(const std::optional<std::string>& authorization, std::string_view token);

}  // namespace AgentBridgeGuard

}  // namespace morlane
