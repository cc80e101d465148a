#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"

namespace morlane {

// The text checks shared by guest grants, relay frames and envelopes, and the guest layer's
// error.
struct GuestValidation {
    enum class Failure { invalidGrant, invalidMessage, closed };

    // Exactly 64 bytes of lowercase hexadecimal.
    static bool token(std::string_view text);
    // A non-zero unsigned 64-bit decimal written canonically (no sign, no leading zeros).
    static bool epoch(std::string_view text);
    // "https://host[:port]" for any host, "http://" only for the loopback spellings; no user,
    // password, path, query or fragment.
    static bool origin(std::string_view text);
    // Canonical standard Base64 of a 65-byte uncompressed P-256 point (first byte 0x04).
    static bool keyText(std::string_view text);
};

class GuestValidationError : public std::exception {
public:
    explicit GuestValidationError(GuestValidation::Failure failure) : failure_(failure) {}
    GuestValidation::Failure failure() const noexcept { return failure_; }
    const char* what() const noexcept override;

private:
    GuestValidation::Failure failure_;
};

// The host's signed statement that one recipient may view one capture scope for a while.
struct GuestGrant {
    std::int64_t version = 1;
    std::string hostID;
    std::string grantID;
    std::string ownerSessionID;
    std::string scopeEpoch;
    std::string geometryEpoch;
    std::string scopeKind;
    std::string requestID;
    std::string recipientPublicKey;
    std::string recipientAgreementKey;
    std::string hostAgreementKey;
    std::string recipientNonce;
    std::string hostNonce;
    std::string origin;
    std::int64_t issuedAt = 0;   // milliseconds since 1970
    std::int64_t expiresAt = 0;  // milliseconds since 1970
    std::string ticketHash;
    std::string mode = "view";

    static constexpr std::int64_t maxLifetimeMs = 600000;

    // The 18 signed strings in their fixed order ("grant" first; version not signed).
    std::vector<std::string> signedFields() const;

    // Throws GuestValidationError(invalidGrant) at the first broken rule; `nowMs` is
    // milliseconds since 1970.
    void validate(std::int64_t nowMs) const;

    // All 18 keys written and required.
    Json toJson() const;
    static GuestGrant fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const GuestGrant&) const = default;
};

}  // namespace morlane
