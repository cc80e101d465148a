#pragma once

#include <cstdint>

#include "Foundation/Json.hpp"

namespace morlane {

// What the capture actually delivers (control field "captureRegion"): the source rectangle in
// display points and the output size in pixels. `epoch` is the viewport's, 0 for the whole display.
struct CaptureRegion {
    std::uint64_t epoch = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::int64_t outputWidth = 0;
    std::int64_t outputHeight = 0;

    // Throws RemoteError::invalidMessage() when a bound is broken.
    void validate() const;

    // All seven keys, in field order. Decoding requires every key and does not validate.
    Json toJson() const;
    static CaptureRegion fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const CaptureRegion&) const = default;
};

}  // namespace morlane
