/*
 * Keeps one boolean behind a mutex, false until load() or set() changes it.
 */
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

namespace morlane {

std::mutex& VideoEncoderCompatibility::lock() {
    static std::mutex m;
    return m;
}

bool& VideoEncoderCompatibility::value() {
    static bool v = false;
    return v;
}

void VideoEncoderCompatibility::load(const Defaults& defaults) {
    const auto stored = defaults.value(defaultsKey);
    // An absent value, or one that isn't a bool, counts as off.
    const bool on = stored && std::holds_alternative<bool>(*stored) && std::get<bool>(*stored);
    std::lock_guard guard(lock());
    value() = on;
}

bool VideoEncoderCompatibility::stored() {
    std::lock_guard guard(lock());
    return value();
}

void VideoEncoderCompatibility::set(bool on, Defaults& defaults) {
    {
        std::lock_guard guard(lock());
        if (value() == on) return;
        value() = on;
    }
    // Saved after the lock is released, so stored() doesn't wait for the defaults.
    defaults.set(defaultsKey, on);
}

}  // namespace morlane
