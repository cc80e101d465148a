/*
 * Reads what the window manager publishes about client windows in X properties, and asks it to
 * move and resize them. Property reads go through one helper that gives an empty list for anything
 * absent or mistyped, and the callers turn that into none, zero extents or a default. Reading a
 * frame adds the decoration widths to the window's inside and setting one takes them off again, so
 * both speak of the same rectangle. No state is kept here between calls.
 */
#include "Platform/Window/X11WindowFrames.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morlane {

namespace {

// The length argument counts 32-bit units, so up to 65536 items are fetched; what lies beyond is
// only reported in `after`, which is not used.
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after,
                           &data) != Success) {
        return out;
    }
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so the buffer must
    // be read as unsigned long and not as 32-bit integers. An absent property comes back with type
    // None and fails this test.
    if (data && format == 32 && actualType == type) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

struct Extents {
    int left = 0, right = 0, top = 0, bottom = 0;
};

Extents extents(X11Connection& connection, std::uint32_t window) {
    const auto values =
        cardinals(connection.display(), window, connection.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    // A property without exactly four values counts as no decorations, so the frame then equals
    // the window's inside.
    if (values.size() != 4) return {};
    return {static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
            static_cast<int>(values[3])};
}

// `flags` says which of the four values count; the others are ignored by the receiver. True means
// that no X error came back, not that the window manager complied.
bool moveResize(X11Connection& connection, std::uint32_t window, long flags, int x, int y, int width, int height) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = connection.atom("_NET_MOVERESIZE_WINDOW");
    event.xclient.format = 32;
    // North-west gravity: the position is the frame's corner; the size is the window's inside.
    // Source 2: a tool acting for the user.
    event.xclient.data.l[0] = NorthWestGravity | flags | (2L << 12);
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    XSendEvent(connection.display(), connection.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    return !connection.syncFailed();
}

}  // namespace

std::optional<std::uint32_t> X11WindowFrames::activeWindow(X11Connection& connection) {
    const auto values =
        cardinals(connection.display(), connection.root(), connection.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // The window manager may keep the property and write 0 (None) while nothing is active.
    if (values.empty() || values.front() == 0) return std::nullopt;
    return static_cast<std::uint32_t>(values.front());
}

std::vector<std::uint32_t> X11WindowFrames::clients(X11Connection& connection) {
    std::vector<std::uint32_t> out;
    for (const auto id :
         cardinals(connection.display(), connection.root(), connection.atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
        out.push_back(static_cast<std::uint32_t>(id));
    }
    return out;
}

std::optional<int> X11WindowFrames::pid(X11Connection& connection, std::uint32_t window) {
    const auto values = cardinals(connection.display(), window, connection.atom("_NET_WM_PID"), XA_CARDINAL);
    if (values.empty()) return std::nullopt;
    return static_cast<int>(values.front());
}

bool X11WindowFrames::standard(X11Connection& connection, std::uint32_t window) {
    Display* display = connection.display();
    const auto types = cardinals(display, window, connection.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    // The property lists types in order of preference, so only the first one decides; a window
    // without the property passes.
    if (!types.empty() && types.front() != connection.atom("_NET_WM_WINDOW_TYPE_NORMAL")) return false;
    for (const auto state : cardinals(display, window, connection.atom("_NET_WM_STATE"), XA_ATOM)) {
        if (state == connection.atom("_NET_WM_STATE_HIDDEN") || state == connection.atom("_NET_WM_STATE_FULLSCREEN")) {
            return false;
        }
    }
    return true;
}

std::optional<PixelRect> X11WindowFrames::frame(X11Connection& connection, std::uint32_t window) {
    Display* display = connection.display();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    Window child = None;
    int x = 0, y = 0;
    // The x and y in the attributes are relative to the parent, which may be the manager's own
    // frame window, hence the translation of the inside's corner to the root.
    if (!XTranslateCoordinates(display, window, connection.root(), 0, 0, &x, &y, &child)) return std::nullopt;
    if (connection.syncFailed()) return std::nullopt;
    const Extents e = extents(connection, window);
    // With extents 1, 1, 30, 1 (left, right, top, bottom) an 800x600 inside at 101,130 gives a
    // frame of 802x631 at 100,100.
    return PixelRect{x - e.left, y - e.top, attributes.width + e.left + e.right,
                     attributes.height + e.top + e.bottom};
}

bool X11WindowFrames::setFrame(X11Connection& connection, std::uint32_t window, const PixelRect& frame) {
    const Extents e = extents(connection, window);
    const int width = frame.width - e.left - e.right;
    const int height = frame.height - e.top - e.bottom;
    // A frame no larger than its decorations is refused before anything is sent.
    if (width <= 0 || height <= 0) return false;
    constexpr long sizeFlags = (1L << 10) | (1L << 11);
    constexpr long positionFlags = (1L << 8) | (1L << 9);
    // Each request sets only its own flag bits, so the zeros passed for the other pair change
    // nothing. The position is the frame's corner and needs no extents taken off. Both are sent
    // even when the first one fails.
    const bool sized = moveResize(connection, window, sizeFlags, 0, 0, width, height);
    const bool placed = moveResize(connection, window, positionFlags, frame.x, frame.y, 0, 0);
    return sized && placed;
}

}  // namespace morlane
