#include "Platform/Input/X11KeyboardGrab.hpp"

#include <X11/Xlib.h>

namespace morlane {

std::unique_ptr<X11KeyboardGrab> X11KeyboardGrab::open(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return nullptr;
    return std::unique_ptr<X11KeyboardGrab>(new X11KeyboardGrab(std::move(connection)));
}

bool X11KeyboardGrab::heldByAnother() {
    Display* display = connection_->display();
    // Grabbing on the focused window itself moves the focus nowhere: its client sees no
    // focus-out and focus-in (which would briefly leave it without a focused element).
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window on = focus == None || focus == PointerRoot ? connection_->root() : focus;
    const std::uint64_t errors = connection_->errorCount();
    int status = XGrabKeyboard(display, on, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    // A focused window that went away meanwhile (an error) or is not viewable: the root instead.
    if ((status == GrabNotViewable || connection_->errorCount() != errors) && on != connection_->root()) {
        status = XGrabKeyboard(display, connection_->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    }
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        // Let go before anyone posts the next key: a key handled while the grab lasts is ours.
        XSync(display, False);
        return false;
    }
    return status == AlreadyGrabbed || status == GrabFrozen;
}

bool X11KeyboardGrab::windowFocused() {
    Display* display = connection_->display();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (connection_->broken() || focus == None) return false;
    if (focus != PointerRoot && focus != connection_->root()) return true;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    return XQueryPointer(display, connection_->root(), &root, &child, &rootX, &rootY, &winX, &winY, &mask) &&
           child != None;
}

}  // namespace morlane
