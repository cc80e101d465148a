#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// What is being captured and whether the session is view-only (control field "captureScope").
struct CaptureScopeFrame {
    enum class Kind { display, application, window };

    std::int64_t version = 1;
    std::uint64_t epoch = 0;
    Kind kind = Kind::display;
    std::string label;
    bool viewOnly = false;

    // The host's frame for a scope: its fixed label ("Entire display", "Shared application" or
    // "Shared window", never a name from the desktop), view-only unless the whole display.
    static CaptureScopeFrame forScope(std::uint64_t epoch, Kind kind);

    // Version 1, epoch not 0, label of 1 to 128 UTF-8 bytes without Cc or Cf scalars, and
    // viewOnly exactly when the kind is not "display". Throws RemoteError::invalidMessage().
    void validate() const;

    // All five keys always written and required; an unknown kind word fails decoding.
    Json toJson() const;
    static CaptureScopeFrame fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const CaptureScopeFrame&) const = default;
};

template <>
struct EnumWords<CaptureScopeFrame::Kind> {
    static constexpr std::array<std::string_view, 3> words{"display", "application", "window"};
};

// The feature words the host may advertise under a view-only (application or window) scope.
struct SharedCaptureScopePolicy {
    static const std::vector<std::string>& viewOnlyFeatures();
    // For "display" the list unchanged; otherwise only the words of the view-only set, in
    // their input order, duplicates kept.
    static std::vector<std::string> features(const std::vector<std::string>& words,
                                             CaptureScopeFrame::Kind kind);
};

}  // namespace morlane
