#pragma once

#include <optional>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

// The cursor's position on the captured display (control field "pointerLocation").
struct PointerLocation {
    double x = 0;
    double y = 0;

    // Both finite and in 0...20000. Throws RemoteError::invalidMessage().
    void validate() const;

    Json toJson() const;
    static PointerLocation fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const PointerLocation&) const = default;
};

// Answers pointer probes, at most one per 1/30 s.
struct HostPointerLocator {
    std::optional<double> lastResponseAt;

    // The display-local offset of a global point, or nothing when it is not finite, the frame
    // has no area, the point is outside (right and bottom edges outside) or the offset is out
    // of the record's bounds.
    static std::optional<PointerLocation> location(Point point, const Rect& frame);

    // The rate rule: true (and remembers now) when an answer is due at `now` (uptime seconds).
    bool admitsProbe(double now);

    bool operator==(const HostPointerLocator&) const = default;
};

}  // namespace morlane
