#pragma once

#include <mutex>

#include "Foundation/Defaults.hpp"

namespace morlane {

// The process-wide switch that keeps the owned H.264 encoder from being built (and HEVC from
// being offered). Stored in the defaults under "MorlaneCompatibilityVideoEncoder"; absent
// means off. Encoders built after a change follow the new value.
class VideoEncoderCompatibility {
public:
    static constexpr const char* defaultsKey = "MorlaneCompatibilityVideoEncoder";
    static void load(const Defaults& defaults);
    static bool stored();
    // Writes and saves the value when it differs.
    static void set(bool on, Defaults& defaults);

private:
    static std::mutex& lock();
    static bool& value();
};

}  // namespace morlane
