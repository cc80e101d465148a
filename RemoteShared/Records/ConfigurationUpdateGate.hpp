#pragma once

#include <optional>
#include <variant>

#include "Foundation/Defaults.hpp"

namespace morlane {

// Spaces a capture session's stream configuration updates at least 50 ms apart (unless a
// caller waits for the outcome) and runs at most one at a time. Used on the capture queue only.
struct ConfigurationUpdateGate {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Perform {
        bool operator==(const Perform&) const = default;
    };
    struct Wait {
        double until = 0;
        bool operator==(const Wait&) const = default;
    };
    using Action = std::variant<Idle, Perform, Wait>;

    static constexpr double spacing = 0.05;

    bool inFlight = false;
    bool pending = false;
    std::optional<double> lastStart;  // media-clock seconds

    Action deadlineReached(double now, bool immediate);

    bool operator==(const ConfigurationUpdateGate&) const = default;
};

// Chooses between the two crop styles: the defaults key "QuillboxCropPhoneNative" when it holds
// a Bool, on otherwise. Read once per process.
struct CropPhoneNativeSwitch {
    static constexpr const char* key = "QuillboxCropPhoneNative";
    // The value the key gives now.
    static bool read(const Defaults& defaults);
    // The value of the first call in this process.
    static bool isOn(const Defaults& defaults);
};

}  // namespace morlane
