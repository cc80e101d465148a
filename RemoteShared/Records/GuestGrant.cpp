#include "RemoteShared/Records/GuestGrant.hpp"

#include <charconv>
#include <tuple>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = GuestGrant;
    static const auto table = std::tuple{
        records::field("version", &R::version),
        records::field("hostID", &R::hostID),
        records::field("grantID", &R::grantID),
        records::field("ownerSessionID", &R::ownerSessionID),
        records::field("scopeEpoch", &R::scopeEpoch),
        records::field("geometryEpoch", &R::geometryEpoch),
        records::field("scopeKind", &R::scopeKind),
        records::field("requestID", &R::requestID),
        records::field("recipientPublicKey", &R::recipientPublicKey),
        records::field("recipientAgreementKey", &R::recipientAgreementKey),
        records::field("hostAgreementKey", &R::hostAgreementKey),
        records::field("recipientNonce", &R::recipientNonce),
        records::field("hostNonce", &R::hostNonce),
        records::field("origin", &R::origin),
        records::field("issuedAt", &R::issuedAt),
        records::field("expiresAt", &R::expiresAt),
        records::field("ticketHash", &R::ticketHash),
        records::field("mode", &R::mode),
    };
    return table;
}

}  // namespace

bool GuestValidation::token(std::string_view text) { return records::isLowerHex(text, 64); }

bool GuestValidation::epoch(std::string_view text) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return false;
    return std::to_string(value) == text;
}

bool GuestValidation::origin(std::string_view text) {
    const auto link = WebLink::parse(text);
    if (!link || !link->host || link->host->empty()) return false;
    if (link->user || link->password || link->query || link->fragment || !link->path.empty()) {
        return false;
    }
    const std::string& host = *link->host;
    if (link->scheme == "http") {
        if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "[::1]") {
            return false;
        }
    } else if (link->scheme != "https") {
        return false;
    }
    std::string rebuilt = link->scheme + "://" + host;
    if (link->port) rebuilt += ":" + *link->port;
    return rebuilt == text;
}

bool GuestValidation::keyText(std::string_view text) {
    const auto bytes = base64Decode(text);
    return bytes && bytes->size() == 65 && (*bytes)[0] == 0x04 && base64Encode(*bytes) == text;
}

const char* GuestValidationError::what() const noexcept {
    switch (failure_) {
        case GuestValidation::Failure::invalidGrant: return "invalidGrant";
        case GuestValidation::Failure::invalidMessage: return "invalidMessage";
        case GuestValidation::Failure::closed: return "closed";
    }
    return "guest";
}

std::vector<std::string> GuestGrant::signedFields() const {
    return {"grant",         origin,
            hostID,          grantID,
            ownerSessionID,  scopeEpoch,
            geometryEpoch,   scopeKind,
            mode,            requestID,
            recipientPublicKey, recipientAgreementKey,
            hostAgreementKey, recipientNonce,
            hostNonce,       std::to_string(issuedAt),
            std::to_string(expiresAt), ticketHash};
}

void GuestGrant::validate(std::int64_t nowMs) const {
    const auto require = [](bool condition) {
        if (!condition) throw GuestValidationError(GuestValidation::Failure::invalidGrant);
    };
    require(version == 1 && mode == "view");
    for (const auto* text : {&hostID, &grantID, &ownerSessionID, &requestID, &recipientNonce,
                             &hostNonce, &ticketHash}) {
        require(GuestValidation::token(*text));
    }
    require(GuestValidation::epoch(scopeEpoch) && GuestValidation::epoch(geometryEpoch));
    require(scopeKind == "display" || scopeKind == "application" || scopeKind == "window");
    require(GuestValidation::keyText(recipientPublicKey) &&
            GuestValidation::keyText(recipientAgreementKey) &&
            GuestValidation::keyText(hostAgreementKey));
    require(GuestValidation::origin(origin));
    require(issuedAt > 0 && nowMs >= issuedAt && nowMs < expiresAt);
    require(expiresAt < 9007199254740992LL && expiresAt - issuedAt <= maxLifetimeMs);
}

Json GuestGrant::toJson() const { return records::encodeFields(*this, fields()); }

GuestGrant GuestGrant::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "grant");
}

}  // namespace morlane
