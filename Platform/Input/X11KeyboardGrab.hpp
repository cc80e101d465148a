#pragma once

#include <memory>
#include <string>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// Tells whether another client holds the keyboard grabbed, as password prompts and screen
// lockers do: it tries to grab the keyboard on the focused window (the root window when none
// has the focus) and lets go at once, so the focus does not move. A key that arrives meanwhile
// goes to this connection and is lost: run it where no input is being posted
// (HostInputExecutor::exclusively). Own connection; one thread at a time.
class X11KeyboardGrab {
public:
    static std::unique_ptr<X11KeyboardGrab> open(const std::string& display);
    // True when another client holds (or froze) the keyboard.
    bool heldByAnother();
    // True when the keyboard goes to a window: the input focus is on one, or it follows the
    // pointer and the pointer is over one.
    bool windowFocused();

private:
    explicit X11KeyboardGrab(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace morlane
