#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "Platform/Capture/X11ShmImage.hpp"
#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// Paints chosen top-level windows, bottom to top, from their own offscreen contents
// (XComposite named pixmaps) into a BGRA canvas: what lies over or under them on the screen
// never shows. The window scopes of capture use it, and so can a picture that leaves windows out.
// Lives on its connection's thread.
class X11WindowCompositor {
public:
    explicit X11WindowCompositor(X11Connection& connection);
    ~X11WindowCompositor();
    X11WindowCompositor(const X11WindowCompositor&) = delete;
    X11WindowCompositor& operator=(const X11WindowCompositor&) = delete;

    // Whether the server offers the Composite extension.
    bool available() const { return available_; }

    // Fills the canvas (BGRA, covering the root rectangle at originX, originY) with black, then
    // paints each viewable window of the list where it lies. False when a listed window could
    // not be read (it vanished); the canvas then holds what could be painted.
    bool paint(const std::vector<X11Window>& windows, int originX, int originY, PixelBuffer& canvas);

    // Rebuilds the area (ax, ay, aw, ah in root pixels) of a root picture (BGRA at `pixels`
    // with `stride`, whose top-left lies at originX, originY) from the listed windows alone:
    // the root window's own background (its colour or tile; black where it cannot be had), then
    // each viewable window's part in the area, bottom to top. Reads only that part of each
    // window. False when a listed window could not be read.
    bool paintArea(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah, std::uint8_t* pixels,
                   int stride, int originX, int originY);

    // Reads one window's whole contents; the image stays valid until the next call.
    const X11ShmImage* read(const X11Window& window);

    // Stops tracking windows that are not in the list (their pixmaps are released).
    void keepOnly(const std::vector<X11Window>& windows);

private:
    struct Tracked {
        unsigned long pixmap = 0;
        int width = 0;
        int height = 0;
    };
    unsigned long pixmapFor(const X11Window& window);
    void forget(std::uint32_t window);
    // paintArea, or paint's black beneath the windows without `rootBackground`.
    bool paintOn(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah, std::uint8_t* pixels, int stride,
                 int originX, int originY, bool rootBackground);
    // paintOn in a pixmap of the server (windows copied there bottom to top, then one read):
    // false, with nothing painted, when a window's depth differs from the root's or a copy failed.
    bool composeOnServer(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah, std::uint8_t* pixels,
                         int stride, int originX, int originY, bool rootBackground);

    // The root window's background as a pixmap of the root's size, or 0.
    unsigned long backdrop();

    X11Connection& connection_;
    bool available_ = false;
    X11ShmImage image_;
    std::map<std::uint32_t, Tracked> tracked_;
    unsigned long scratch_ = 0;  // the server-side canvas of composeOnServer, grown as needed
    int scratchWidth_ = 0;
    int scratchHeight_ = 0;
    void* gc_ = nullptr;         // its graphics context (an Xlib GC)
    // What the root shows where no window lies is its background, which no pixmap holds: a
    // window of the root's size behind all others, whose background is its parent's, redirected
    // by hand so that it never reaches the screen, has it painted by the server into its own
    // contents.
    unsigned long backdropWindow_ = 0;
    unsigned long backdropPixmap_ = 0;
    int backdropWidth_ = 0;
    int backdropHeight_ = 0;
    bool backdropRefused_ = false;
};

}  // namespace morlane
