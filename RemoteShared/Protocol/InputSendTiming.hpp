#pragma once

#include "Foundation/Json.hpp"

namespace morlane {

// The phone's send time of an input packet on the host clock, with its uncertainty (ms).
// Its consumer applies bounds; the record itself has no validation.
struct InputSendTiming {
    double sendHostMs = 0;
    double uncertaintyMs = 0;

    Json toJson() const;
    static InputSendTiming fromJson(const Json& json);

    bool operator==(const InputSendTiming&) const = default;
};

}  // namespace morlane
