/*
 * Builds input actions and a driver rig for the input tests. The helpers nest: scrollFrame()
 * combines act() and interaction() through with(). DriverRig feeds those actions to a real
 * RemoteInputDriver whose clock, trust and window lookup are plain fields, and its recorder keeps
 * what the driver posts.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Input/RecordingEventSink.hpp"
#include "RemoteHost/Input/RemoteInputDriver.hpp"

namespace morlane::test {

// An action as the phone sends it.
inline RemoteAction act(std::string name, double x = 0, double y = 0) {
    RemoteAction a;
    a.action = std::move(name);
    a.x = x;
    a.y = y;
    a.epoch = 1;
    return a;
}

inline NativeInteraction interaction(std::optional<std::int64_t> clickCount, std::optional<std::string> hold = {},
                                     std::optional<std::string> phase = {}, std::optional<std::string> stream = {}) {
    NativeInteraction i;
    i.token = "T";
    i.clickCount = clickCount;
    i.hold = std::move(hold);
    i.phase = std::move(phase);
    i.stream = std::move(stream);
    return i;
}

inline RemoteAction with(RemoteAction a, NativeInteraction i) {
    a.interaction = std::move(i);
    return a;
}

// Leaves the click count and the hold unset, so the frame is identified by its phase and stream
// alone.
inline RemoteAction scrollFrame(std::string phase, std::string stream, double x = 0, double y = 0) {
    return with(act("scroll", x, y), interaction(std::nullopt, std::nullopt, std::move(phase), std::move(stream)));
}

// A driver on a recording sink with a settable media clock and window lookup, enabled and
// trusted, bound to a 1000 x 800 display at (100, 50).
struct DriverRig {
    RecordingEventSink recorder;
    double media = 100;
    double interval = 0.5;
    bool trusted = true;
    std::optional<Rect> window;
    // Declared last because its constructor receives the recorder's sink and callbacks that read
    // the fields above, which must exist first.
    RemoteInputDriver driver;

    explicit DriverRig(bool hostMomentum = true, bool eventDeltas = true, bool detailedScroll = true)
        : driver(recorder.sink(detailedScroll), [this] { return trusted; }, environment(hostMomentum, eventDeltas)) {
        driver.enabled = true;
        driver.configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(100, 50, 1000, 800), {}});
        // In the same coordinates as the display, so the pointer starts inside it, 300 across and
        // 250 down from its origin.
        recorder.setPointer({400, 300});
    }

    RemoteInputDriver::Environment environment(bool hostMomentum, bool eventDeltas) {
        RemoteInputDriver::Environment env;
        env.mediaTime = [this] { return media; };
        env.doubleClickInterval = [this] { return interval; };
        // Ignores the window id: every lookup gives the same bounds, or none while window is
        // empty.
        env.windowBounds = [this](std::uint32_t) { return window; };
        env.hostMomentum = hostMomentum;
        env.eventDeltas = eventDeltas;
        return env;
    }

    // Flattens the entries into single events in posting order. Taking empties the recorder, so
    // wheel entries met here are discarded and a following wheels() finds nothing.
    std::vector<RemoteInputEventSink::MouseEvent> mouseEvents() {
        std::vector<RemoteInputEventSink::MouseEvent> events;
        for (const auto& e : recorder.take()) {
            if (const auto* m = std::get_if<RecordingEventSink::Mouse>(&e)) {
                events.insert(events.end(), m->events.begin(), m->events.end());
            }
        }
        return events;
    }
    std::vector<RecordingEventSink::Wheel> wheels() {
        std::vector<RecordingEventSink::Wheel> result;
        for (const auto& e : recorder.take()) {
            if (const auto* w = std::get_if<RecordingEventSink::Wheel>(&e)) result.push_back(*w);
        }
        return result;
    }
};

}  // namespace morlane::test
