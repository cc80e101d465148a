#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// Why a room removal did not happen. Every case has a user text; the saved request is kept
// for a retry whatever the case.
class ServerDataRemovalError : public std::exception {
public:
    enum class Kind { invalidProof, unauthorized, blocked, rateLimited, unavailable, invalidResponse };

    explicit ServerDataRemovalError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& errorDescription() const noexcept;
    const char* what() const noexcept override { return errorDescription().c_str(); }

private:
    Kind kind_;
};

// The one HTTP request a removal sends.
struct ServerDataRemovalHttpRequest {
    std::string url;  // the service origin followed by "/v1/rooms/forget"
    std::string method = "POST";
    std::string contentType = "application/json";
    std::string body;  // {"room":...,"token":...}
    std::chrono::milliseconds timeout{12000};
};

// What the host asks the signalling service to forget, with its proof (the host token from
// which the room name was derived). Stored as JSON by its owner until the service confirms.
struct ServerDataRemovalRequest {
    enum class Kind { room };
    static std::string_view rawValue(Kind kind);

    Kind kind = Kind::room;
    std::string serviceOrigin;  // canonical origin: "https://" lowercased host [":" port unless 443]
    std::string identifier;     // the room: 64 lowercase hex digits
    std::string proof;          // the host token: 64 lowercase hex digits

    // The HTTPS base of a signalling address: "wss://host[:port]/signal" gives
    // "https://host[:port]"; a loopback "ws" address or an invalid one gives nothing.
    static std::optional<std::string> service(std::string_view signalingURL);
    // The canonical origin text of an HTTPS URL without user, query, fragment or a path
    // other than "/"; nothing otherwise.
    static std::optional<std::string> origin(std::string_view url);

    // The request to send. Throws ServerDataRemovalError(invalidProof) when the origin is not
    // already canonical or the room or proof is malformed.
    ServerDataRemovalHttpRequest httpRequest() const;

    Json toJson() const;
    static ServerDataRemovalRequest fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const ServerDataRemovalRequest&) const = default;
};

template <>
struct EnumWords<ServerDataRemovalRequest::Kind> {
    static constexpr std::array<std::string_view, 1> words{"room"};
};

}  // namespace morlane
