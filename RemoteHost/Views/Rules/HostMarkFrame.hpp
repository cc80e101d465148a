#pragma once

// The tray mark's animation: its frame at a time, and the glyph that publishes frames while a
// phone session is live.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "RemoteHost/Model/HostStatus.hpp"

namespace morlane {

class Clock;
class Executor;
class HostActivityFeed;

enum class HostMarkState { idle, live, paused, attention };

// The tray mark for a host status: live while the phone views or controls, paused while paused,
// attention where the user is needed, idle otherwise.
HostMarkState hostMarkState(HostStatus status);
std::string_view name(HostMarkState state);

// One frame of the tray mark's animation.
struct HostMarkFrame {
    double halo = 0.35;
    std::optional<double> wave;
    std::optional<double> flash;
    static HostMarkFrame rest() { return {}; }

    // The frame at wall date `now` (seconds since 2001-01-01): a breathing halo in sixteenths, the
    // go-live wave in tenths for 0.5 s after `liveSince`, a tap's flash in sixths for 0.28 s
    // after `flashAt`.
    static HostMarkFrame at(double now, std::optional<double> liveSince, std::optional<double> flashAt);

    bool operator==(const HostMarkFrame&) const = default;
};

// Animates the mark while live: a 1/12 s timer on the main executor computes frames and
// publishes those that changed. Under Reduce Motion the mark rests. Main executor only.
class HostMenuBarGlyph {
public:
    static constexpr double kInterval = 1.0 / 12;

    HostMenuBarGlyph(Executor& main, const Clock& clock, HostActivityFeed& activity, std::function<bool()> reduceMotion);
    ~HostMenuBarGlyph();
    HostMenuBarGlyph(const HostMenuBarGlyph&) = delete;
    HostMenuBarGlyph& operator=(const HostMenuBarGlyph&) = delete;

    // The label hands over the state when first shown and on every change.
    void setState(HostMarkState state);

    const HostMarkFrame& frame() const;
    HostMarkState state() const;
    std::optional<double> liveSince() const;
    bool animating() const;
    // Adds an observer called with each published frame; the token removes it.
    std::uint64_t onFrame(std::function<void(const HostMarkFrame&)> observer);
    void removeFrameObserver(std::uint64_t token);

private:
    struct Core;
    std::shared_ptr<Core> core_;
    HostActivityFeed& activity_;
    std::uint64_t tapToken_ = 0;
};

}  // namespace morlane
