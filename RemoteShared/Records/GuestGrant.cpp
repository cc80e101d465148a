/*
 * Checks a guest grant, flattens it into the strings that a signature covers, and converts it to
 * and from JSON. The text checks keep no state, and validate() combines them with the rules on
 * time and fixed values. Neither validate() nor fromJson() looks at a signature; that is a
 * separate step over signedFields().
 */
#include "RemoteShared/Records/GuestGrant.hpp"

#include <charconv>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = GuestGrant;
    // Built once, on first use, and used for both encoding and decoding. The strings are the JSON
    // keys, so changing one breaks the exchange with a peer that still uses the old key.
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::hostID>("hostID"),
        wire::field<&R::grantID>("grantID"),
        wire::field<&R::ownerSessionID>("ownerSessionID"),
        wire::field<&R::scopeEpoch>("scopeEpoch"),
        wire::field<&R::geometryEpoch>("geometryEpoch"),
        wire::field<&R::scopeKind>("scopeKind"),
        wire::field<&R::requestID>("requestID"),
        wire::field<&R::recipientPublicKey>("recipientPublicKey"),
        wire::field<&R::recipientAgreementKey>("recipientAgreementKey"),
        wire::field<&R::hostAgreementKey>("hostAgreementKey"),
        wire::field<&R::recipientNonce>("recipientNonce"),
        wire::field<&R::hostNonce>("hostNonce"),
        wire::field<&R::origin>("origin"),
        wire::field<&R::issuedAt>("issuedAt"),
        wire::field<&R::expiresAt>("expiresAt"),
        wire::field<&R::ticketHash>("ticketHash"),
        wire::field<&R::mode>("mode"));
    return table;
}

}  // namespace

bool GuestValidation::token(std::string_view text) { return records::isLowerHex(text, 64); }

bool GuestValidation::epoch(std::string_view text) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12a" parses as 12 and is caught
    // by the end test. A value of 2^64 fails with a range error.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return false;
    // "007" parses to 7, which is written "7", so the comparison refuses it.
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
    // Compared byte for byte, so whatever the parser dropped or normalised makes the origin fail
    // instead of passing in a second spelling.
    return rebuilt == text;
}

bool GuestValidation::keyText(std::string_view text) {
    const auto bytes = base64Decode(text);
    // The size test stands before the first byte is read, so an empty result is never indexed.
    return bytes && bytes->size() == 65 && (*bytes)[0] == 0x04 && base64Encode(*bytes) == text;
}

const char* GuestValidationError::what() const noexcept {
    switch (failure_) {
        case GuestValidation::Failure::invalidGrant: return "invalidGrant";
        case GuestValidation::Failure::invalidMessage: return "invalidMessage";
        case GuestValidation::Failure::closed: return "closed";
    }
    // Reached when failure_ holds a value outside the enumerators, since the switch returns for
    // all three.
    return "guest";
}

std::vector<std::string> GuestGrant::signedFields() const {
    // The order is part of the signed form. Moving, adding or dropping an entry changes the
    // canonical bytes, and with them the signature, the session id and the signalling key. The
    // times are written in decimal because the canonical form takes strings.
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
    // signedFields() leaves the version out, so no signature over them covers it; here it must be
    // exactly 1.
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
    // The period is half open: with expiresAt 1000 the grant passes at 999 and fails at 1000.
    // These tests also prove 0 < issuedAt < expiresAt, so the subtraction below cannot overflow.
    require(issuedAt > 0 && nowMs >= issuedAt && nowMs < expiresAt);
    // The upper bound is 2^53, below which a double holds whole numbers exactly. A lifetime of
    // exactly ten minutes still passes.
    require(expiresAt < 9007199254740992LL && expiresAt - issuedAt <= maxLifetimeMs);
}

Json GuestGrant::toJson() const { return fields().encode(*this); }

GuestGrant GuestGrant::fromJson(const Json& json) {
    return fields().decode(json, "grant");
}

}  // namespace morlane
