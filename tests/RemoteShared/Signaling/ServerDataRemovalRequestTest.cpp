/*
 * Checks the request that asks a relay service to forget a room, from address to user text. A
 * signalling address gives the service base, which is reduced to a canonical origin; the request
 * holds that origin with the room and its token and turns them into a POST, or refuses them. The
 * remover's static functions then supply the Qt request and translate the status code. Nothing is
 * sent over the network, since the functions are called directly.
 */
#include "RemoteShared/Signaling/ServerDataRemovalRequest.hpp"

#include <gtest/gtest.h>

#include "RemoteShared/Signaling/HTTPServerDataRemover.hpp"

#include <QSslConfiguration>
#include <QUrl>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

const std::string kRoom(64, 'a');
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Passes every check in `httpRequest`, so a test that changes one field knows that this field
// caused the refusal.
ServerDataRemovalRequest validRequest() {
    return {ServerDataRemovalRequest::Kind::room, "https://relay.example:8443", kRoom, kToken};
}

TEST(ServerDataRemovalRequestTest, ServiceBaseOfSignallingAddresses) {
    // `service` turns wss into https and drops the /signal path but leaves the host's case and the
    // port as written. Plain ws is refused even for the local machine, and so is any path other
    // than /signal in this table.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"wss://Relay.Example:443/signal", "https://Relay.Example:443"},
        {"wss://relay.example/signal", "https://relay.example"},
        {"wss://relay.example:8443/signal", "https://relay.example:8443"},
        {"ws://localhost:8080/signal", std::nullopt},
        {"ws://127.0.0.1/signal", std::nullopt},
        {"wss://relay.example/other", std::nullopt},
        {"https://relay.example/signal", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(ServerDataRemovalRequest::service(url), expected) << url;
    }
    // The two steps together: `service` keeps "Relay.Example:443", then `origin` lowers the case
    // and drops 443, the https default. Port 8443 is not the default and stays.
    EXPECT_EQ(ServerDataRemovalRequest::origin(*ServerDataRemovalRequest::service("wss://Relay.Example:443/signal")),
              "https://relay.example");
    EXPECT_EQ(ServerDataRemovalRequest::origin(*ServerDataRemovalRequest::service("wss://relay.example:8443/signal")),
              "https://relay.example:8443");
}

TEST(ServerDataRemovalRequestTest, CanonicalOrigins) {
    // Different spellings of one service must give one string, so case, a lone trailing slash and
    // port 443 disappear. An address that carries more than an origin (query, fragment, user,
    // path) is refused rather than trimmed, as are other schemes and a missing host.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"https://relay.example", "https://relay.example"},
        {"https://relay.example/", "https://relay.example"},
        {"HTTPS://RELAY.example:443", "https://relay.example"},
        {"https://relay.example:8443/", "https://relay.example:8443"},
        {"https://[::1]:9000", "https://[::1]:9000"},
        {"https://relay.example/?a=1", std::nullopt},
        {"https://relay.example/#top", std::nullopt},
        {"https://user@relay.example", std::nullopt},
        {"https://user:pw@relay.example", std::nullopt},
        {"https://relay.example/signal", std::nullopt},
        {"http://relay.example", std::nullopt},
        {"wss://relay.example", std::nullopt},
        {"https://", std::nullopt},
        {"relay.example", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(ServerDataRemovalRequest::origin(url), expected) << url;
    }
}

TEST(ServerDataRemovalRequestTest, BuildsThePost) {
    const auto http = validRequest().httpRequest();
    EXPECT_EQ(http.url, "https://relay.example:8443/v1/rooms/forget");
    EXPECT_EQ(http.method, "POST");
    EXPECT_EQ(http.contentType, "application/json");
    EXPECT_EQ(http.timeout, std::chrono::seconds(12));
    const Json body = parseJson(http.body);
    // Exactly two keys go out. The stored names `identifier` and `proof` become `room` and
    // `token`, while the kind and the origin stay out of the body.
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["room"], kRoom);
    EXPECT_EQ(body["token"], kToken);
}

TEST(ServerDataRemovalRequestTest, NetworkRequestKeepsTheDeadlineAndRefusesRedirects) {
    const auto request = HTTPServerDataRemover::networkRequest(validRequest().httpRequest(), std::nullopt);
    EXPECT_EQ(request.url().toString().toStdString(), "https://relay.example:8443/v1/rooms/forget");
    // Qt counts this timeout in milliseconds, so the 12 seconds of the request become 12000.
    EXPECT_EQ(request.transferTimeout(), 12000);
    // With the manual policy Qt does not follow a redirect, so a 301 or 302 reaches the status
    // mapping, which treats it as an invalid response.
    EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
              static_cast<int>(QNetworkRequest::ManualRedirectPolicy));
    EXPECT_EQ(request.header(QNetworkRequest::ContentTypeHeader).toString().toStdString(), "application/json");
    EXPECT_EQ(request.sslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST(ServerDataRemovalRequestTest, RefusesMalformedProofs) {
    // The origin must already be canonical here: `httpRequest` refuses spellings that `origin`
    // would have normalised, such as an uppercase host or an explicit 443. Room and token must be
    // lowercase, and their length counts too: `substr(1)` leaves 63 of 64 characters, and 513
    // valid hex digits are still refused.
    const std::vector<std::pair<const char*, std::function<void(ServerDataRemovalRequest&)>>> cases = {
        {"uppercase host", [](auto& r) { r.serviceOrigin = "https://Relay.example:8443"; }},
        {"trailing slash", [](auto& r) { r.serviceOrigin = "https://relay.example:8443/"; }},
        {"explicit 443", [](auto& r) { r.serviceOrigin = "https://relay.example:443"; }},
        {"http origin", [](auto& r) { r.serviceOrigin = "http://relay.example:8443"; }},
        {"empty origin", [](auto& r) { r.serviceOrigin = ""; }},
        {"room of 63", [](auto& r) { r.identifier = kRoom.substr(1); }},
        {"room uppercase", [](auto& r) { r.identifier = std::string(64, 'A'); }},
        {"token of 63", [](auto& r) { r.proof = kToken.substr(1); }},
        {"token uppercase", [](auto& r) { r.proof = std::string(64, 'F'); }},
        {"token empty", [](auto& r) { r.proof = ""; }},
        {"token of 513 bytes", [](auto& r) { r.proof = std::string(513, 'a'); }},
    };
    for (const auto& [name, change] : cases) {
        auto request = validRequest();
        change(request);
        try {
            request.httpRequest();
            // Reached only when nothing was thrown, so a change that is wrongly accepted is
            // reported by name and the loop goes on.
            ADD_FAILURE() << name;
        } catch (const ServerDataRemovalError& error) {
            EXPECT_EQ(error.kind(), ServerDataRemovalError::Kind::invalidProof) << name;
        }
    }
}

TEST(ServerDataRemovalRequestTest, StatusMapping) {
    using K = ServerDataRemovalError::Kind;
    // No error means that removal is confirmed, and among these codes only 204 says so; 200 and
    // 202 are not enough. The server error range is tested at both ends: 500 and 599 are
    // unavailable, while 600 falls back to an invalid response.
    const std::vector<std::pair<int, std::optional<K>>> cases = {
        {204, std::nullopt}, {200, K::invalidResponse}, {202, K::invalidResponse}, {301, K::invalidResponse},
        {302, K::invalidResponse}, {401, K::unauthorized}, {403, K::blocked}, {404, K::invalidResponse},
        {429, K::rateLimited}, {500, K::unavailable}, {503, K::unavailable}, {599, K::unavailable},
        {600, K::invalidResponse},
    };
    for (const auto& [status, expected] : cases) {
        const auto outcome = HTTPServerDataRemover::outcome(status);
        // Stops before the dereference below, which is valid only when both sides hold a value.
        ASSERT_EQ(outcome.has_value(), expected.has_value()) << status;
        if (outcome) {
            EXPECT_EQ(outcome->kind(), *expected) << status;
        }
    }
}

TEST(ServerDataRemovalRequestTest, StoredFormRoundTrips) {
    const auto request = validRequest();
    const Json json = request.toJson();
    // The exact text fixes the key names, here in alphabetical order. Renaming a key would make
    // requests that were stored earlier unreadable, because `fromJson` requires all four.
    EXPECT_EQ(writeJson(json, JsonForm::log),
              R"({"identifier":")" + kRoom + R"(","kind":"room","proof":")" + kToken +
                  R"(","serviceOrigin":"https://relay.example:8443"})");
    EXPECT_EQ(ServerDataRemovalRequest::fromJson(json), request);
    for (const char* key : {"kind", "serviceOrigin", "identifier", "proof"}) {
        // Works on a fresh copy, so exactly one key is missing each time.
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(ServerDataRemovalRequest::fromJson(missing), JsonDecodeError) << key;
    }
    Json unknownKind = json;
    unknownKind["kind"] = "phone";
    EXPECT_THROW(ServerDataRemovalRequest::fromJson(unknownKind), JsonDecodeError);
}

// Three of these texts promise that the saved proof is retained. Code that decides when a stored
// request is deleted has to keep that promise for these errors.
TEST(ServerDataRemovalRequestTest, UserTexts) {
    using K = ServerDataRemovalError::Kind;
    EXPECT_EQ(ServerDataRemovalError(K::blocked).errorDescription(),
              "The service retained this blocked room. Contact support to resolve the block.");
    EXPECT_EQ(ServerDataRemovalError(K::rateLimited).errorDescription(),
              "Too many requests. Wait a minute and retry; your saved proof is retained.");
    EXPECT_EQ(ServerDataRemovalError(K::unavailable).errorDescription(),
              "Server removal was not confirmed. Your saved proof is retained so you can retry.");
    EXPECT_EQ(ServerDataRemovalError(K::invalidResponse).errorDescription(),
              "The service did not confirm removal. Your saved proof is retained.");
}

}  // namespace
}  // namespace morlane
