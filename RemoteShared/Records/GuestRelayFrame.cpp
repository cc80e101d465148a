#include "RemoteShared/Records/GuestRelayFrame.hpp"

#include <algorithm>
#include <tuple>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Records/RecordJson.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = GuestRelayFrame;
    static const auto table = std::tuple{
        records::field("operation", &R::operation),
        records::field("grantID", &R::grantID),
        records::field("inviteHash", &R::inviteHash),
        records::field("publicKey", &R::publicKey),
        records::field("hostID", &R::hostID),
        records::field("ownerSessionID", &R::ownerSessionID),
        records::field("scopeEpoch", &R::scopeEpoch),
        records::field("geometryEpoch", &R::geometryEpoch),
        records::field("scopeKind", &R::scopeKind),
        records::field("origin", &R::origin),
        records::field("mode", &R::mode),
        records::field("issuedAt", &R::issuedAt),
        records::field("expiresAt", &R::expiresAt),
        records::field("requestID", &R::requestID),
        records::field("agreementKey", &R::agreementKey),
        records::field("nonce", &R::nonce),
        records::field("signature", &R::signature),
        records::field("grant", &R::grant),
        records::field("ticket", &R::ticket),
        records::field("sessionID", &R::sessionID),
        records::field("servers", &R::servers),
        records::field("envelope", &R::envelope),
        records::field("code", &R::code),
    };
    return table;
}

const auto& linkFields() {
    using R = GuestInviteLink;
    static const auto table = std::tuple{
        records::field("version", &R::version),
        records::field("room", &R::room),
        records::field("grantID", &R::grantID),
        records::field("secret", &R::secret),
        records::field("publicKey", &R::publicKey),
        records::field("expiresAt", &R::expiresAt),
    };
    return table;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool GuestRelayFrame::serversWellFormed(const std::vector<ICEServerConfiguration>& servers) {
    if (servers.empty() || servers.size() > 8) return false;
    for (const auto& server : servers) {
        if (server.urls.empty() || server.urls.size() > 8) return false;
        for (const auto& url : server.urls) {
            if (url.size() > 2048) return false;
            if (!startsWith(url, "stun:") && !startsWith(url, "turn:") && !startsWith(url, "turns:")) {
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> GuestRelayFrame::presentKeys() const {
    std::vector<std::string> keys;
    const Json json = toJson();
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    return keys;
}

Json GuestRelayFrame::toJson() const { return records::encodeFields(*this, fields()); }

GuestRelayFrame GuestRelayFrame::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "guest");
}

std::string GuestInviteLink::url(std::string_view origin) const {
    const auto require = [](bool condition) {
        if (!condition) throw GuestValidationError(GuestValidation::Failure::invalidMessage);
    };
    require(version == 1 && GuestValidation::origin(origin));
    require(GuestValidation::token(room) && GuestValidation::token(grantID) &&
            GuestValidation::token(secret));
    require(GuestValidation::keyText(publicKey));
    require(WebLink::parse(origin).has_value());
    // Base64url without padding: no "+", "/" or "=" in the fragment.
    const std::string fragment = base64UrlEncode(asBytes(writeJson(toJson())));
    return std::string(origin) + "/guest#" + fragment;
}

Json GuestInviteLink::toJson() const { return records::encodeFields(*this, linkFields()); }

GuestInviteLink GuestInviteLink::fromJson(const Json& json) {
    return records::decodeFields(json, linkFields(), "inviteLink");
}

bool GuestServiceResetGate::accept(const GuestRelayFrame& frame,
                                   const std::optional<std::string>& currentEpoch) {
    if (frame.operation != "serviceReset") return false;
    std::vector<std::string> keys;
    try {
        keys = frame.presentKeys();
    } catch (const std::exception&) {
        return false;
    }
    std::sort(keys.begin(), keys.end());
    if (keys != std::vector<std::string>{"code", "nonce", "operation"}) return false;
    if (!currentEpoch || !frame.code || *frame.code != *currentEpoch) return false;
    if (!frame.nonce || !GuestValidation::token(*frame.nonce)) return false;
    if (std::find(seen.begin(), seen.end(), *frame.nonce) != seen.end()) return false;
    if (seen.size() >= maxSeen) seen.pop_front();
    seen.push_back(*frame.nonce);
    return true;
}

}  // namespace morlane
