#pragma once

#include <cstdint>
#include <optional>

#include "Foundation/Json.hpp"

namespace morlane {

// The signalling service's offer to renew the registration lease.
struct RenewalOffer {
    std::int64_t version = 1;
    std::optional<double> leaseSeconds;
    double renewAfterSeconds = 0;
    std::optional<double> credentialSeconds;

    Json toJson() const;
    // Fails when "version" or "renewAfterSeconds" is missing or mistyped.
    static RenewalOffer fromJson(const Json& json);

    bool operator==(const RenewalOffer&) const = default;
};

}  // namespace morlane
