#pragma once

#include <mutex>

#include "Foundation/Defaults.hpp"

namespace morlane {

// The process-wide "newest frame wins" switch: when on, encoders drop frames before encoding
// while too many recent frames are still inside the encoder. Stored in the defaults under
// "QuillboxNewestFrameWins"; absent (or not a Boolean) means on.
class NewestFrameWinsSwitch {
public:
    static constexpr const char* defaultsKey = "QuillboxNewestFrameWins";

    // Reads the stored value once, at start-up.
    static void load(const Defaults& defaults);
    // The current value (on until something else is loaded or set).
    static bool stored();
    // Changes the switch and saves it.
    static void set(bool on, Defaults& defaults);

private:
    static std::mutex& lock();
    static bool& value();
};

}  // namespace morlane
