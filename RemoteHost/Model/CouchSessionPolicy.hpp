#pragma once

// The values and rules with which the host model admits, checks and leaves couch mode (the phone
// steering the desktop without a picture). Plain values; the model gathers the inputs and acts on
// the verdicts on its main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/SessionMode.hpp"

namespace morlane {

// What the host does for the phone session; its word is the "mode" of the "capture" message.
struct HostSessionState {
    enum class Kind { refused, picture, couch };
    Kind kind = Kind::picture;
    SessionModeRefusal reason = SessionModeRefusal::notLocal;  // refused only

    static HostSessionState picture() { return {Kind::picture, SessionModeRefusal::notLocal}; }
    static HostSessionState couch() { return {Kind::couch, SessionModeRefusal::notLocal}; }
    static HostSessionState refused(SessionModeRefusal why) { return {Kind::refused, why}; }

    std::string_view word() const;
    // The "modeReason" of the "capture" message: a pending switch refusal first, else a refused
    // state's reason, else none.
    std::optional<SessionModeRefusal> modeReason(std::optional<SessionModeRefusal> pendingSwitchRefusal) const;

    bool operator==(const HostSessionState& other) const {
        return kind == other.kind && (kind != Kind::refused || reason == other.reason);
    }
};

// May a session run in couch mode: none when it may, else why not.
struct CouchAdmissionInputs {
    bool routeLocal = false;           // the coordinator's route to the phone is local
    bool localPathAuthorized = false;  // the live media has an authorised local link
    // Control allowed on a whole display, not view-only, away mode not locking, no away cover.
    bool controlReady = false;
    bool eventPostingGranted = false;

    std::optional<SessionModeRefusal> verdict() const;
    bool operator==(const CouchAdmissionInputs&) const = default;
};

// Is a running couch session still fit for steering.
struct CouchHealthInputs {
    bool routeLocal = false;
    bool localPathAuthorized = false;
    bool heartbeatMissing = true;
    double heartbeatAge = 0;  // seconds since the phone's last heartbeat
    bool screenLocked = true;
    bool consoleUserActive = false;
    bool controlReady = false;
    bool eventPostingGranted = false;
    bool phonePaused = false;

    // Heartbeats younger than this keep a couch session healthy.
    static constexpr double heartbeatLimit = 0.75;
    bool healthy() const;
};

// Whether the screen is locked and whether the user's session is the one on the seat, from the
// login session's dictionary.
struct CouchSessionSnapshot {
    bool screenLocked = true;
    bool consoleUserActive = false;

    // The dictionary's two keys. Linux builds the dictionary from logind's LockedHint and Active.
    static constexpr const char* lockedKey = "CGSSessionScreenIsLocked";
    static constexpr const char* onConsoleKey = "kCGSSessionOnConsoleKey";
    static constexpr CouchSessionSnapshot lockedOut() { return {true, false}; }

    // A missing or malformed dictionary reads as locked and not on the console; a lock entry of
    // another type than a Bool reads as locked.
    static CouchSessionSnapshot fromSession(const std::optional<Json>& session);
    bool operator==(const CouchSessionSnapshot&) const = default;
};

// The login session's state read at most once per 100 ms, and the sleep, session and lock events
// that override it.
struct CouchSessionSnapshotCache {
    std::optional<CouchSessionSnapshot> cached;
    std::optional<double> queriedAt;  // uptime seconds
    bool locked = false;
    bool resigned = false;
    bool sleeping = false;

    static constexpr double lifetime = 0.1;
    enum class Event { systemWillSleep, systemDidWake, sessionResigned, sessionActivated, screenLocked, screenUnlocked,
                       displaySlept, displayWoke };

    // The snapshot to use at uptime `now`; `query` reads the session dictionary when the cache
    // cannot answer. `disabled` (the developer switch) queries every time and stores nothing.
    CouchSessionSnapshot read(double now, bool disabled, const std::function<std::optional<Json>()>& query);
    void forget();
    void apply(Event event);
};

// A pending switch from couch back to the picture.
struct CouchPictureRefreshTicket {
    Uuid id;  // fresh per ticket
    std::uint64_t epoch = 0;
    double issuedAt = 0;  // uptime seconds

    static constexpr double lifetime = 4.0;
    bool fresh(double now) const;
    bool operator==(const CouchPictureRefreshTicket&) const = default;
};

// The rectangles pointer input is mapped over while no picture defines them.
namespace HostCouchDisplays {

struct Display {
    std::uint32_t id = 0;
    Rect bounds;  // global points
    bool mirrorsAnother = false;
    bool operator==(const Display&) const = default;
};

// The online displays and the main one's id, as the desktop reports them.
struct Listing {
    std::vector<Display> displays;
    std::uint32_t main = 0;
};

// Unmirrored displays with a finite, non-empty rectangle, the main display first, duplicates
// dropped.
std::vector<Rect> rects(const std::vector<Display>& displays, std::uint32_t main);

}  // namespace HostCouchDisplays

}  // namespace morlane
