/*
 * Keeps one process-wide flag behind a mutex and mirrors changes to the defaults, so frame-path
 * readers never touch the stored value.
 */
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"

namespace morlane {

std::mutex& NewestFrameWinsSwitch::lock() {
    static std::mutex m;
    return m;
}

bool& NewestFrameWinsSwitch::value() {
    static bool v = true;
    return v;
}

void NewestFrameWinsSwitch::load(const Defaults& defaults) {
    const auto stored = defaults.value(defaultsKey);
    const bool on = stored && std::holds_alternative<bool>(*stored) ? std::get<bool>(*stored) : true;
    std::lock_guard guard(lock());
    value() = on;
}

bool NewestFrameWinsSwitch::stored() {
    std::lock_guard guard(lock());
    return value();
}

void NewestFrameWinsSwitch::set(bool on, Defaults& defaults) {
    {
        std::lock_guard guard(lock());
        value() = on;
    }
    // Saved after the lock is released, so a reader does not wait for the defaults to be written.
    defaults.set(defaultsKey, on);
}

}  // namespace morlane
