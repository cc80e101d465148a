/*
 * Decides whether a couch session may start, whether a running one is still fit, and which screen
 * rectangles its pointer input covers. The login session's state passes from a JSON dictionary
 * into a snapshot, which a short-lived cache serves until it ages out or an event drops it.
 * Missing or doubtful input mostly resolves to the refusing answer. Times are passed in by the
 * caller, so nothing here reads a clock.
 */
#include "RemoteHost/Model/CouchSessionPolicy.hpp"

#include <cmath>

#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

std::string_view HostSessionState::word() const {
    switch (kind) {
        case Kind::refused: return "refused";
        case Kind::picture: return "picture";
        case Kind::couch: return "couch";
    }
    return "picture";
}

std::optional<SessionModeRefusal> HostSessionState::modeReason(std::optional<SessionModeRefusal> pendingSwitchRefusal) const {
    if (pendingSwitchRefusal) return pendingSwitchRefusal;
    if (kind == Kind::refused) return reason;
    return std::nullopt;
}

std::optional<SessionModeRefusal> CouchAdmissionInputs::verdict() const {
    // Locality outranks control: with both missing the answer is notLocal, and controlOff appears
    // only once the route and the local path are in order.
    if (!(routeLocal && localPathAuthorized && controlReady)) {
        return routeLocal && localPathAuthorized ? SessionModeRefusal::controlOff : SessionModeRefusal::notLocal;
    }
    if (eventPostingGranted) return std::nullopt;
    return SessionModeRefusal::controlOff;
}

// The heartbeat window is half open: an age of 0.74 s passes, while 0.75 s or a negative age
// fails.
bool CouchHealthInputs::healthy() const {
    // A NaN age fails both comparisons.
    const bool heartbeat = !heartbeatMissing && heartbeatAge >= 0 && heartbeatAge < heartbeatLimit;
    return heartbeat && routeLocal && localPathAuthorized && !screenLocked && consoleUserActive && controlReady &&
           eventPostingGranted && !phonePaused;
}

CouchSessionSnapshot CouchSessionSnapshot::fromSession(const std::optional<Json>& session) {
    if (!session || !session->is_object() || session->empty()) return lockedOut();
    const auto console = session->find(onConsoleKey);
    if (console == session->end() || !console->is_boolean()) return lockedOut();
    CouchSessionSnapshot snapshot;
    snapshot.consoleUserActive = console->get<bool>();
    const auto lock = session->find(lockedKey);
    // An absent lock key means unlocked, unlike an absent console key, which locks the whole
    // snapshot out.
    if (lock == session->end()) {
        snapshot.screenLocked = false;
    } else {
        snapshot.screenLocked = lock->is_boolean() ? lock->get<bool>() : true;
    }
    return snapshot;
}

CouchSessionSnapshot CouchSessionSnapshotCache::read(double now, bool disabled,
                                                     const std::function<std::optional<Json>()>& query) {
    // A non-finite time cannot be compared with queriedAt, so the cache is dropped as well.
    if (!std::isfinite(now)) {
        forget();
        return CouchSessionSnapshot::lockedOut();
    }
    // Any one of these flags settles the answer without running the query.
    if (locked || resigned || sleeping) return CouchSessionSnapshot::lockedOut();
    // A snapshot queried at 10.0 still serves 10.05 but not 10.2; a time before queriedAt also
    // forces a new query.
    const bool current = cached && queriedAt && now - *queriedAt >= 0 && now - *queriedAt < lifetime;
    if (!disabled && current) return *cached;
    forget();
    const CouchSessionSnapshot fresh = CouchSessionSnapshot::fromSession(query ? query() : std::nullopt);
    // A locked-out result from a failed query is cached too, so a retry waits until the lifetime
    // passes or an event arrives.
    if (!disabled) {
        cached = fresh;
        queriedAt = now;
    }
    return fresh;
}

void CouchSessionSnapshotCache::forget() {
    cached.reset();
    queriedAt.reset();
}

void CouchSessionSnapshotCache::apply(Event event) {
    // Dropping the cache comes first for every event, so display sleep and wake, which set no
    // flag, still force a fresh query. The three flags are independent: unlocking during sleep
    // leaves reads locked out until the wake event.
    forget();
    switch (event) {
        case Event::systemWillSleep: sleeping = true; break;
        case Event::systemDidWake: sleeping = false; break;
        case Event::sessionResigned: resigned = true; break;
        case Event::sessionActivated: resigned = false; break;
        case Event::screenLocked: locked = true; break;
        case Event::screenUnlocked: locked = false; break;
        case Event::displaySlept:
        case Event::displayWoke: break;
    }
}

bool CouchPictureRefreshTicket::fresh(double now) const {
    const double age = now - issuedAt;
    return age >= 0 && age < lifetime;
}

namespace HostCouchDisplays {

std::vector<Rect> rects(const std::vector<Display>& displays, std::uint32_t main) {
    std::vector<const Display*> kept;
    for (const auto& d : displays) {
        const Rect& b = d.bounds;
        const bool finite = std::isfinite(b.origin.x) && std::isfinite(b.origin.y) && std::isfinite(b.size.width) &&
                            std::isfinite(b.size.height);
        if (!d.mirrorsAnother && finite && b.width() > 0 && b.height() > 0) kept.push_back(&d);
    }
    // Two passes put the main display first and keep the listing order for the rest: ids 1, 2, 3
    // with main 2 give 2, 1, 3.
    std::vector<const Display*> ordered;
    for (const auto* d : kept)
        if (d->id == main) ordered.push_back(d);
    for (const auto* d : kept)
        if (d->id != main) ordered.push_back(d);
    std::vector<Rect> out;
    for (const auto* d : ordered) {
        // Rectangles are standardized before the comparison, so two spellings of one area count as
        // duplicates.
        const Rect r = d->bounds.standardized();
        bool taken = false;
        for (const auto& o : out) taken = taken || o == r;
        if (!taken) out.push_back(r);
    }
    return out;
}

}  // namespace HostCouchDisplays

}  // namespace morlane
