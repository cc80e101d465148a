#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RemoteHost/Input/RemoteInputEventSink.hpp"
#include "RemoteHost/Input/RemoteInputKeys.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/ScrollMomentum.hpp"

namespace morlane {

class Defaults;

// The result of one handled action.
struct RemoteInputOutcome {
    enum class HoldEvent { none, began, refreshed, ended };

    bool accepted = false;
    HoldEvent holdEvent = HoldEvent::none;
    std::optional<std::string> textRequestID;  // a "text" action's key, whatever the result
    std::optional<Point> clickPoint;

    // Not carried out: nothing posted, no hold change.
    static RemoteInputOutcome refused() { return {}; }

    bool operator==(const RemoteInputOutcome&) const = default;
};

// The owner's input lease: a press keeps input alive for `duration` after the last sign of it.
struct RemoteInputLease {
    double duration = 2.0;
    std::optional<double> deadline;

    // An accepted "dragDown" starts the lease; an accepted "move", "moveTo" or "holdRenew"
    // extends a running one. Never clears it.
    void record(std::string_view action, bool accepted, double at);

    bool operator==(const RemoteInputLease&) const = default;
};

// The host model's input epoch counter.
struct RemoteInputEpoch {
    std::uint64_t value = 0;
    bool operator==(const RemoteInputEpoch&) const = default;
};

// What a capture shows, as far as input is concerned: a display (its frame in global points)
// or a window or application (its first window).
struct InputCaptureTarget {
    enum class Style { display, window };
    Style style = Style::display;
    std::optional<Rect> displayFrame;
    std::optional<std::uint32_t> windowID;
};

// Turns validated control actions into posted input events and keeps the state that makes a
// series of actions behave like one mouse, keyboard and pencil: the held button and its hold
// identity, multi-click sequences, the pencil stroke, scroll streams and host momentum, the
// recently posted positions and the area input may reach. Everything leaves through the sink.
// Lives on its owner's serial context (the executor's queue, under its lock); takes no lock.
class RemoteInputDriver {
public:
    // What the driver reads of the desktop besides the sink, and the process-wide switches.
    struct Environment {
        std::function<double()> mediaTime;                 // seconds, for plain multi-clicks
        std::function<double()> doubleClickInterval;       // seconds
        std::function<std::optional<Rect>(std::uint32_t)> windowBounds;  // global points
        bool hostMomentum = true;  // "input.hostMomentum"
        bool eventDeltas = true;   // "input.eventDeltas"

        // The switches read from the defaults (true when absent).
        void readSwitches(const Defaults& defaults);
    };

    static constexpr std::size_t recentPostLimit = 64;
    static constexpr std::size_t retiredLimit = 1024;
    static constexpr double clickRadius = 5;
    static constexpr double chainWindow = 0.2;
    static constexpr double chainRadius = 1;
    static constexpr double scrollLapse = 0.5;

    RemoteInputDriver(RemoteInputEventSink eventSink, std::function<bool()> isTrusted, Environment environment);

    bool enabled = false;
    std::function<void(const std::string&)> report;

    void configure(const InputCaptureTarget& target);
    void configure(const std::vector<Rect>& displays);

    RemoteInputOutcome handle(const RemoteAction& action, bool upgraded, double now,
                              std::optional<Point> pointerSnapshot = std::nullopt);
    bool release();
    void resetNativeSequence();

    // Host coasting: one step (true asks to be called again), dropping it silently, ending it.
    bool stepHostMomentum(double now);
    void abandonHostMomentum();
    void endMomentum();

    struct Coalesced {
        RemoteAction action;
        Point base;
    };
    // Merges a burst of queued couch moves into one move from `base`, or nothing.
    std::optional<Coalesced> coalescedCouchMotion(const std::vector<RemoteAction>& actions, double now);

    static Point clamp(Point p, const std::vector<Rect>& rects);

    // The rectangle pointer input may reach now.
    std::optional<Rect> validBounds() const;
    struct Base {
        Point point;
        bool chained = false;
    };
    Base resolvedBase(double now, const Rect& area) const;

    // State, read by the owner and by tests.
    bool held() const { return held_; }
    std::optional<std::uint64_t> holdID() const { return holdID_; }
    const std::optional<std::string>& externalHoldID() const { return externalHoldID_; }
    std::int64_t heldClickCount() const { return heldClickCount_; }
    std::int64_t clicks() const { return clicks_; }
    Point lastPoint() const { return lastPoint_; }
    const std::optional<PencilFrame>& activePencil() const { return activePencil_; }
    const std::optional<std::string>& activeScroll() const { return activeScroll_; }
    const std::optional<Rect>& displayBounds() const { return displayBounds_; }
    ScrollMomentumGate& momentum() { return momentum_; }
    ScrollMomentum& coast() { return coast_; }
    const RemoteInputEventSink& eventSink() const { return eventSink_; }

private:
    struct Call;

    Point clamped(Point p, const Rect& area) const;
    Point eventPoint(Call& call);
    void remember(Point p);
    void resetClickSequence();
    bool holdMatches(const RemoteAction& action) const;
    static void retire(std::set<std::string>& set, std::vector<std::string>& order, const std::string& id);
    bool post(std::vector<RemoteInputEventSink::MouseEvent> events);

    RemoteInputOutcome move(Call& call);
    RemoteInputOutcome click(Call& call);
    RemoteInputOutcome otherClick(Call& call, RemoteMouseButton button);
    RemoteInputOutcome press(Call& call);
    RemoteInputOutcome text(Call& call);
    RemoteInputOutcome key(Call& call);
    RemoteInputOutcome scroll(Call& call);
    RemoteInputOutcome postScroll(Call& call);

    std::optional<Rect> displayBounds_;
    std::optional<std::uint32_t> windowID_;
    bool held_ = false;
    std::optional<std::uint64_t> holdID_;
    std::optional<std::string> externalHoldID_;
    std::uint64_t nextHoldID_ = 0;
    std::set<std::string> retiredHolds_;
    std::vector<std::string> retiredHoldOrder_;
    std::int64_t heldClickCount_ = 1;
    double lastClick_ = 0;
    std::int64_t clicks_ = 0;
    Point lastPoint_;
    double lastPostedAt_ = -std::numeric_limits<double>::infinity();
    std::vector<Point> recentPosts_;
    std::optional<RemoteMouseButton> lastButton_;
    std::optional<Point> lastSemanticPoint_;
    std::optional<std::string> activeScroll_;
    std::set<std::string> retiredScrolls_;
    std::vector<std::string> retiredScrollOrder_;
    double scrollDeadline_ = 0;
    ScrollMomentumGate momentum_;
    ScrollMomentum coast_;
    RemoteInputEventSink eventSink_;
    std::optional<PencilFrame> activePencil_;
    std::function<bool()> isTrusted_;
    std::vector<Rect> displayRects_;
    Environment environment_;
};

}  // namespace morlane
