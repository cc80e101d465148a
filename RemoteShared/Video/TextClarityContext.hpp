#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace morlane {

// One peer's still-screen state: screen capture stamps each change, the owned encoder asks
// whether the screen has been still long enough to cap the quantizer for sharp text.
class TextClarityContext {
public:
    // clock: the current system uptime in seconds.
    TextClarityContext(bool enabled, std::function<double()> clock)
        : enabled_(enabled), clock_(std::move(clock)) {}

    bool enabled() const { return enabled_; }

    // The writer's step for a complete captured frame with an image (ignored when disabled).
    void screenChanged();
    // The reader's test: the screen last changed at least 0.5 s ago; never before a change.
    bool isStill() const;

private:
    const bool enabled_;
    const std::function<double()> clock_;
    mutable std::mutex lock_;
    std::optional<double> changedAt_;
};

}  // namespace morlane
