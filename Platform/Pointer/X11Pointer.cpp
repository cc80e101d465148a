/*
 * Reads the pointer's place and its cursor picture over an X connection of its own, opened first.
 * Position queries give nothing once that connection has broken, and the picture of the cursor on
 * screen also needs XFixes. Theme cursors come from the Xcursor library instead, so they work
 * without XFixes.
 */
#include "Platform/Pointer/X11Pointer.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace morlane {

std::unique_ptr<X11Pointer> X11Pointer::open(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return nullptr;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    // The version is asked for only when the extension exists. A server without XFixes 2 still
    // yields an object: just currentCursor() then returns nothing.
    const bool xfixes = XFixesQueryExtension(connection->display(), &event, &error) &&
                        XFixesQueryVersion(connection->display(), &major, &minor) && major >= 2;
    return std::unique_ptr<X11Pointer>(new X11Pointer(std::move(connection), xfixes));
}

X11Pointer::X11Pointer(std::unique_ptr<X11Connection> connection, bool xfixes)
    : connection_(std::move(connection)), xfixes_(xfixes) {}

std::optional<std::pair<double, double>> X11Pointer::position() {
    if (connection_->broken()) return std::nullopt;
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    const Bool sameScreen = XQueryPointer(connection_->display(), connection_->root(), &root, &child, &rootX,
                                          &rootY, &winX, &winY, &mask);
    // Checked again because the connection can fail during the round trip, leaving the zeros above
    // to pass for a real position. XQueryPointer returns False when the pointer is on another
    // screen than this root.
    if (!sameScreen || connection_->broken()) return std::nullopt;
    return std::make_pair(static_cast<double>(rootX), static_cast<double>(rootY));
}

std::optional<std::pair<double, double>> X11Pointer::position(const PointSpace& space) {
    const auto pixels = position();
    if (!pixels) return std::nullopt;
    return space.toPoints(pixels->first, pixels->second);
}

std::optional<CursorImage> X11Pointer::currentCursor() {
    if (!xfixes_ || connection_->broken()) return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(connection_->display());
    if (!image) return std::nullopt;
    CursorImage out;
    out.serial = image->cursor_serial;
    if (image->name) out.name = image->name;
    out.width = image->width;
    out.height = image->height;
    out.hotX = image->xhot;
    out.hotY = image->yhot;
    // Widened before multiplying, so large sides cannot overflow an int; a 24 by 24 cursor gives
    // 576 pixels.
    const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    out.argb.resize(count);
    // Xlib hands the 32-bit pixels over in longs.
    for (std::size_t i = 0; i < count; ++i) out.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    // Name and pixels live in this one block, so both must be copied out before it is freed.
    XFree(image);
    return out;
}

std::optional<CursorImage> X11Pointer::themeCursor(const std::string& name) {
    Display* display = connection_->display();
    XcursorImage* image = XcursorLibraryLoadImage(name.c_str(), XcursorGetTheme(display), XcursorGetDefaultSize(display));
    if (!image) return std::nullopt;
    CursorImage out;
    out.name = name;
    out.width = static_cast<int>(image->width);
    out.height = static_cast<int>(image->height);
    out.hotX = static_cast<int>(image->xhot);
    out.hotY = static_cast<int>(image->yhot);
    // Xcursor pixels are already 32 bits wide, so the range is copied directly, unlike the longs
    // in currentCursor().
    out.argb.assign(image->pixels, image->pixels + static_cast<std::size_t>(image->width) * image->height);
    XcursorImageDestroy(image);
    return out;
}

}  // namespace morlane
