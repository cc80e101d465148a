/*
 * Opens, watches and closes connections to X servers so that their failures do not end the
 * process. Xlib's error handlers are process-wide and identify a connection by its Display
 * pointer, so the records are maps keyed by that pointer and guarded by errorsLock. A failed
 * request or a lost server is noted there by a handler, and X11Connection reads it back through
 * syncFailed and broken. Opening clears whatever was recorded under the pointer, and closing
 * clears it again.
 */
#include "Platform/Capture/X11Connection.hpp"

#include <map>
#include <mutex>

#include <X11/Xlib.h>

#include "Foundation/Mutex.hpp"

namespace morlane {

namespace {

Mutex errorsLock;
std::map<Display*, std::uint64_t>& errorCounts() MORLANE_REQUIRES(errorsLock) {
    static std::map<Display*, std::uint64_t> counts;
    return counts;
}
std::map<Display*, int>& lastErrors() MORLANE_REQUIRES(errorsLock) {
    static std::map<Display*, int> codes;
    return codes;
}
std::map<Display*, bool>& brokenConnections() MORLANE_REQUIRES(errorsLock) {
    static std::map<Display*, bool> broken;
    return broken;
}

// Xlib ignores the return value; returning at all is what lets the process go on. The handler runs
// inside whichever later Xlib call reads the error, so errorsLock must not be held across such a
// call.
int recordError(Display* display, XErrorEvent* event) {
    MutexLock guard(errorsLock);
    ++errorCounts()[display];
    lastErrors()[display] = event ? event->error_code : 0;
    return 0;
}

Mutex listenerLock;
X11ServerLostListener& serverLostListener() MORLANE_REQUIRES(listenerLock) {
    static X11ServerLostListener listener;
    return listener;
}

// A lost server never ends the process from inside Xlib (several threads would run exit() at
// once): the connection is marked broken, the call that noticed returns to its caller, and the
// listener hears of it once per connection to decide what the loss means.
void recordBroken(Display* display, void*) {
    {
        MutexLock guard(errorsLock);
        bool& broken = brokenConnections()[display];
        if (broken) return;
        broken = true;
    }
    const char* name = DisplayString(display);
    const std::string displayName = name != nullptr ? name : "";
    X11ServerLostListener listener;
    {
        MutexLock guard(listenerLock);
        // Copied under the lock but called after it is released, so the listener may itself call
        // setX11ServerLostListener without deadlock.
        listener = serverLostListener();
    }
    if (listener) listener(displayName);
}

int ioError(Display*) { return 0; }

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Thread support has to be enabled before any other Xlib call, so openX11Display comes
        // through here before it connects.
        XInitThreads();
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(ioError);
    });
}

}  // namespace

_XDisplay* openX11Display(const std::string& name) {
    installHandlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    {
        // A new connection may reuse the address of a closed one: start from a clean record.
        MutexLock guard(errorsLock);
        errorCounts().erase(display);
        lastErrors().erase(display);
        brokenConnections().erase(display);
    }
    // This handler belongs to one display, unlike those in installHandlers, so each new connection
    // needs it. Without it Xlib would exit the process once ioError returned.
    XSetIOErrorExitHandler(display, recordBroken, nullptr);
    return display;
}

bool x11DisplayBroken(_XDisplay* display) {
    MutexLock guard(errorsLock);
    const auto it = brokenConnections().find(display);
    return it != brokenConnections().end() && it->second;
}

void closeX11Display(_XDisplay* display) {
    if (display == nullptr) return;
    // XCloseDisplay can still deliver errors to recordError, which takes errorsLock, so the lock
    // is taken only afterwards.
    if (!x11DisplayBroken(display)) XCloseDisplay(display);
    MutexLock guard(errorsLock);
    errorCounts().erase(display);
    lastErrors().erase(display);
    brokenConnections().erase(display);
}

void setX11ServerLostListener(X11ServerLostListener listener) {
    MutexLock guard(listenerLock);
    serverLostListener() = std::move(listener);
}

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
    Display* display = openX11Display(name);
    if (!display) return nullptr;
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
    root_ = DefaultRootWindow(display);
    depth_ = DefaultDepth(display, DefaultScreen(display));
}

X11Connection::~X11Connection() {
    // A broken connection is left as it is: closing it would talk to a server that is gone.
    if (!broken()) XCloseDisplay(display_);
    MutexLock guard(errorsLock);
    errorCounts().erase(display_);
    lastErrors().erase(display_);
    brokenConnections().erase(display_);
}

int X11Connection::lastErrorCode() const {
    MutexLock guard(errorsLock);
    const auto it = lastErrors().find(display_);
    return it == lastErrors().end() ? 0 : it->second;
}

std::uint64_t X11Connection::errorCount() const {
    MutexLock guard(errorsLock);
    const auto it = errorCounts().find(display_);
    return it == errorCounts().end() ? 0 : it->second;
}

bool X11Connection::syncFailed() {
    if (broken()) return true;
    XSync(display_, False);
    const auto now = errorCount();
    // With seenErrors_ at 3 and two new errors the count is 5 and the answer is true; the next
    // call, with nothing new, answers false. The answer covers all requests since the previous
    // call, not just the latest. XSync may be the call that discovers the loss, hence the second
    // look at broken().
    const bool failed = now != seenErrors_ || broken();
    seenErrors_ = now;
    return failed;
}

bool X11Connection::broken() const {
    MutexLock guard(errorsLock);
    const auto it = brokenConnections().find(display_);
    return it != brokenConnections().end() && it->second;
}

// False means a missing atom is created, so a name no client has used yet still gets a valid atom
// to compare with.
unsigned long X11Connection::atom(const char* name) { return XInternAtom(display_, name, False); }

}  // namespace morlane
