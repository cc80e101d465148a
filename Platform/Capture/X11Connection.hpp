#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;

namespace morlane {

// Every connection to an X server the process makes is opened here, whoever uses it: threads
// are enabled before the first, protocol errors are recorded instead of ending the process, and
// a lost server never ends it from inside Xlib. nullptr when the server cannot be reached; an
// empty name uses $DISPLAY. Close it with closeX11Display().
_XDisplay* openX11Display(const std::string& name);
// The connection's server went away; every call on it returns at once from now on.
bool x11DisplayBroken(_XDisplay* display);
// Closes the connection; a broken one is only forgotten (closing talks to the server).
void closeX11Display(_XDisplay* display);

// Told once per connection, with the connection's display name, when its server goes away, on
// the thread whose call noticed; it must only hand the news on. The application decides what a
// loss means (its own display: quit in order; another server it started: that feature stops).
using X11ServerLostListener = std::function<void(const std::string& displayName)>;
void setX11ServerLostListener(X11ServerLostListener listener);

// One connection to an X server, used by one thread only. Protocol errors of any connection are
// recorded here instead of ending the process; check them with errorsSince().
class X11Connection {
public:
    // nullptr when the server cannot be reached. An empty name uses $DISPLAY.
    static std::unique_ptr<X11Connection> open(const std::string& name);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    unsigned long root() const { return root_; }
    int rootDepth() const { return depth_; }
    // Protocol errors this connection has received so far.
    std::uint64_t errorCount() const;
    // The code of the last protocol error this connection received; 0 when none came.
    int lastErrorCode() const;
    // Waits for the server to process everything sent so far and answers whether an error came.
    bool syncFailed();
    // The connection broke (the server went away).
    bool broken() const;
    // Interns an atom (cached by the server).
    unsigned long atom(const char* name);

private:
    explicit X11Connection(_XDisplay* display);
    _XDisplay* display_;
    unsigned long root_ = 0;
    int depth_ = 24;
    std::uint64_t seenErrors_ = 0;
};

}  // namespace morlane
