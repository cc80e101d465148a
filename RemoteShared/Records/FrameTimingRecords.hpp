#pragma once

#include <cstdint>
#include <vector>

#include "Foundation/Json.hpp"

namespace morlane {

// Up to 64 coded frames' timings in parallel arrays; times relative to `baseMs`, in tenths of
// a millisecond.
struct FrameTimingRecords {
    double baseMs = 0;
    std::vector<std::uint32_t> rtp;
    std::vector<std::int64_t> bytes;
    std::vector<std::int64_t> encoded;
    std::vector<std::int64_t> display;
    std::vector<std::int64_t> push;

    // Throws RemoteError::invalidMessage at the first limit that fails.
    void validate() const;

    Json toJson() const;
    static FrameTimingRecords fromJson(const Json& json);

    bool operator==(const FrameTimingRecords&) const = default;
};

}  // namespace morlane
