#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

// The focused text field's rectangle on the shared display (control field "textFocusRect"),
// coordinates quantized to 1/64.
struct FocusGeometry {
    double displayWidth = 0;
    double displayHeight = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::optional<double> anchorX;
    std::optional<double> anchorY;

    // A valid record for a field frame and optional anchor in global coordinates, clipped to the
    // display frame and scaled to `geometrySize`; nothing when that is impossible.
    static std::optional<FocusGeometry> make(const Rect& field, std::optional<Point> anchor,
                                             const Rect& displayFrame, Size geometrySize);

    // Throws RemoteError::invalidMessage() when an invariant is broken.
    void validate() const;

    // The text-focus rules of a control action. Throws RemoteError::invalidMessage().
    static void validateActionFields(std::string_view action,
                                     const std::optional<std::string>& textFocusProbe,
                                     std::optional<bool> textFocusEditable,
                                     std::optional<bool> textFocusGeometry,
                                     const std::optional<FocusGeometry>& textFocusRect);

    // The six required keys, then the anchor keys when present. Decoding does not validate.
    Json toJson() const;
    static FocusGeometry fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const FocusGeometry&) const = default;
};

}  // namespace morlane
