/*
 * Builds the HTTP request that asks the signalling service to forget a room, and converts the
 * saved request to and from JSON. An origin is first reduced to one canonical spelling;
 * httpRequest then accepts a stored origin only if it already has that spelling, and checks the
 * room and proof before any body is written. Failures are reported as a ServerDataRemovalError,
 * whose kind selects the user text.
 */
#include "RemoteShared/Signaling/ServerDataRemovalRequest.hpp"

#include <array>
#include <charconv>

#include "Foundation/PlatformWords.hpp"
#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

// The texts stand in the order of the Kind enumerators, because the kind is used as the index:
// rateLimited is 3 and gives "Too many requests". A new kind needs its text at the same position.
// The static array also keeps the pointer returned by what() valid.
const std::string& ServerDataRemovalError::errorDescription() const noexcept {
    static const std::array<std::string, 6> texts = {
        platformText("Removal needs this Mac's saved verification from the service, and it is missing or damaged."),
        "The service could not verify this removal. Your saved proof is retained so you can retry.",
        "The service retained this blocked room. Contact support to resolve the block.",
        "Too many requests. Wait a minute and retry; your saved proof is retained.",
        "Server removal was not confirmed. Your saved proof is retained so you can retry.",
        "The service did not confirm removal. Your saved proof is retained.",
    };
    return texts[static_cast<std::size_t>(kind_)];
}

std::string_view ServerDataRemovalRequest::rawValue(Kind kind) { return morlane::rawValue(kind); }

std::optional<std::string> ServerDataRemovalRequest::service(std::string_view signalingURL) {
    // The same derivation as the push service's origin: a "wss" address with its scheme
    // made "https" and its path dropped; host and port as written.
    return PushPairingTarget::origin(signalingURL);
}

std::optional<std::string> ServerDataRemovalRequest::origin(std::string_view url) {
    const auto address = ServerAddress::parse(url);
    if (!address) return std::nullopt;
    if (text::asciiLowercased(address->scheme) != "https") return std::nullopt;
    if (address->host.empty()) return std::nullopt;
    if (address->hasUser || address->hasQuery || address->hasFragment) return std::nullopt;
    if (!address->path.empty() && address->path != "/") return std::nullopt;

    std::string out = "https://";
    const std::string host = text::asciiLowercased(address->host);
    out += address->bracketedHost ? "[" + host + "]" : host;
    if (address->port && !address->port->empty()) {
        unsigned port = 0;
        const auto& text = *address->port;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
        // from_chars stops at the first character that is not a digit, so the end pointer must be
        // checked too: "80a" would otherwise pass as 80. Going through a number also removes
        // leading zeros, so "08443" becomes 8443.
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
        if (port != 443) out += ":" + std::to_string(port);
    }
    return out;
}

ServerDataRemovalHttpRequest ServerDataRemovalRequest::httpRequest() const {
    const ServerDataRemovalError invalid(ServerDataRemovalError::Kind::invalidProof);
    const auto canonical = origin(serviceOrigin);
    if (!canonical || *canonical != serviceOrigin) throw invalid;
    if (!hexText::isLowercase(identifier, 64)) throw invalid;
    if (proof.empty() || proof.size() > 512) throw invalid;
    // The room kind needs exactly 64 lowercase hex digits, which is stricter than the general
    // limit of 1 to 512 bytes above.
    if (kind == Kind::room && !hexText::isLowercase(proof, 64)) throw invalid;

    ServerDataRemovalHttpRequest request;
    request.url = serviceOrigin + "/v1/rooms/forget";
    Json body = Json::object();
    body["room"] = identifier;
    body["token"] = proof;
    request.body = writeJson(body, JsonForm::plain);
    return request;
}

namespace {

// These keys are the saved form of a request, so renaming one would stop JSON already stored from
// matching.
const auto& removalFields() {
    using R = ServerDataRemovalRequest;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::kind>("kind"), wire::field<&R::serviceOrigin>("serviceOrigin"),
        wire::field<&R::identifier>("identifier"), wire::field<&R::proof>("proof"));
    return table;
}

}  // namespace

Json ServerDataRemovalRequest::toJson() const { return removalFields().encode(*this); }

ServerDataRemovalRequest ServerDataRemovalRequest::fromJson(const Json& json) {
    return removalFields().decode(json, "removal");
}

}  // namespace morlane
