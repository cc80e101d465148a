/*
 * Converts guest relay frames and invite links to and from JSON, builds the link a guest opens,
 * and decides whether a service reset notice may pass. Most frame fields are optional, so the
 * reset gate judges a frame by the exact set of keys it would write. The gate remembers accepted
 * nonces in `seen`, so its answer depends on earlier calls, and calls on one gate must not
 * overlap.
 */
#include "RemoteShared/Records/GuestRelayFrame.hpp"

#include <algorithm>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Wire/WireFields.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = GuestRelayFrame;
    // presentKeys() is derived from this table. A member missing here would not show up there, and
    // the reset gate could not notice that it was set.
    static const auto table = wire::makeTable<R>(
        wire::field<&R::operation>("operation"),
        wire::field<&R::grantID>("grantID"),
        wire::field<&R::inviteHash>("inviteHash"),
        wire::field<&R::publicKey>("publicKey"),
        wire::field<&R::hostID>("hostID"),
        wire::field<&R::ownerSessionID>("ownerSessionID"),
        wire::field<&R::scopeEpoch>("scopeEpoch"),
        wire::field<&R::geometryEpoch>("geometryEpoch"),
        wire::field<&R::scopeKind>("scopeKind"),
        wire::field<&R::origin>("origin"),
        wire::field<&R::mode>("mode"),
        wire::field<&R::issuedAt>("issuedAt"),
        wire::field<&R::expiresAt>("expiresAt"),
        wire::field<&R::requestID>("requestID"),
        wire::field<&R::agreementKey>("agreementKey"),
        wire::field<&R::nonce>("nonce"),
        wire::field<&R::signature>("signature"),
        wire::field<&R::grant>("grant"),
        wire::field<&R::ticket>("ticket"),
        wire::field<&R::sessionID>("sessionID"),
        wire::field<&R::servers>("servers"),
        wire::field<&R::envelope>("envelope"),
        wire::field<&R::code>("code"));
    return table;
}

const auto& linkFields() {
    using R = GuestInviteLink;
    // These keys travel inside the link, so renaming one changes what fromJson() looks for in
    // links already handed out.
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::room>("room"),
        wire::field<&R::grantID>("grantID"),
        wire::field<&R::secret>("secret"),
        wire::field<&R::publicKey>("publicKey"),
        wire::field<&R::expiresAt>("expiresAt"));
    return table;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr() clamps its length, so a text shorter than the prefix compares unequal: "stu" does
    // not start with "stun:".
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool GuestRelayFrame::serversWellFormed(const std::vector<ICEServerConfiguration>& servers) {
    // Both levels have the same limits, so a list that passes holds between 1 and 64 URLs.
    if (servers.empty() || servers.size() > 8) return false;
    for (const auto& server : servers) {
        if (server.urls.empty() || server.urls.size() > 8) return false;
        for (const auto& url : server.urls) {
            if (url.size() > 2048) return false;
            // "turns:" needs its own test because its fifth character is "s", not the colon of
            // "turn:". The comparison is case-sensitive.
            if (!startsWith(url, "stun:") && !startsWith(url, "turn:") && !startsWith(url, "turns:")) {
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> GuestRelayFrame::presentKeys() const {
    std::vector<std::string> keys;
    // Encodes the whole frame and reads the keys back, so the result follows the encoder's own
    // treatment of absent members.
    const Json json = toJson();
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    return keys;
}

Json GuestRelayFrame::toJson() const { return fields().encode(*this); }

GuestRelayFrame GuestRelayFrame::fromJson(const Json& json) {
    return fields().decode(json, "guest");
}

std::string GuestInviteLink::url(std::string_view origin) const {
    const auto require = [](bool condition) {
        if (!condition) throw GuestValidationError(GuestValidation::Failure::invalidMessage);
    };
    require(version == 1 && GuestValidation::origin(origin));
    // The identifiers and the secret are checked before any text is built, so a failure yields no
    // partial link.
    require(GuestValidation::token(room) && GuestValidation::token(grantID) &&
            GuestValidation::token(secret));
    require(GuestValidation::keyText(publicKey));
    require(WebLink::parse(origin).has_value());
    // Base64url without padding: no "+", "/" or "=" in the fragment.
    const std::string fragment = base64UrlEncode(asBytes(writeJson(toJson())));
    // The record goes after "#", a part of the URL that browsers do not send to the server, so the
    // secret stays out of the page request.
    return std::string(origin) + "/guest#" + fragment;
}

Json GuestInviteLink::toJson() const { return linkFields().encode(*this); }

GuestInviteLink GuestInviteLink::fromJson(const Json& json) {
    return linkFields().decode(json, "inviteLink");
}

bool GuestServiceResetGate::accept(const GuestRelayFrame& frame,
                                   const std::optional<std::string>& currentEpoch) {
    if (frame.operation != "serviceReset") return false;
    std::vector<std::string> keys;
    try {
        // This encodes the frame and may throw; a frame that cannot be encoded is refused, and the
        // caller sees no exception.
        keys = frame.presentKeys();
    } catch (const std::exception&) {
        return false;
    }
    // Sorting frees the comparison from the order in which the JSON object yields its keys. A
    // frame with these three keys plus "grantID" is refused.
    std::sort(keys.begin(), keys.end());
    if (keys != std::vector<std::string>{"code", "nonce", "operation"}) return false;
    // Without a current epoch nothing passes. The frame carries the epoch in `code`, so a notice
    // for an earlier epoch is refused.
    if (!currentEpoch || !frame.code || *frame.code != *currentEpoch) return false;
    if (!frame.nonce || !GuestValidation::token(*frame.nonce)) return false;
    if (std::find(seen.begin(), seen.end(), *frame.nonce) != seen.end()) return false;
    // Keeps memory bounded: accepting the 33rd nonce drops the first. Repeats are recognised among
    // the last 32 accepted nonces.
    if (seen.size() >= maxSeen) seen.pop_front();
    // Recorded after all the tests, so a refused frame neither uses up its nonce nor takes a
    // place.
    seen.push_back(*frame.nonce);
    return true;
}

}  // namespace morlane
