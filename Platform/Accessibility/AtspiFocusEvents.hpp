#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace morlane {

// Reports focus changes on the accessibility bus: every "focused" state change that an
// application announces, with the announcing process. Has its own bus connection and thread
// (which calls `onFocus`); stopped and joined by the destructor.
class AtspiFocusEvents {
public:
    // Nothing when the accessibility bus cannot be reached within `timeout` seconds.
    static std::unique_ptr<AtspiFocusEvents> start(double timeout, std::function<void(std::int32_t pid)> onFocus);
    ~AtspiFocusEvents();
    AtspiFocusEvents(const AtspiFocusEvents&) = delete;
    AtspiFocusEvents& operator=(const AtspiFocusEvents&) = delete;

private:
    struct State;
    explicit AtspiFocusEvents(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace morlane
