/*
 * Builds pictures of chosen windows by redirecting them through XComposite, naming their offscreen
 * pixmaps and copying the parts that fall in a requested area. Both paint entry points meet in
 * paintOn, which first tries to assemble the area in one server pixmap and fetch it with a single
 * read, and otherwise reads and pastes window by window. Redirected windows and their pixmaps stay
 * cached between calls until they are forgotten, so callers trim them with keepOnly. All reads
 * share one image, so each result must be used before the next read overwrites it.
 */
#include "Platform/Capture/X11WindowCompositor.hpp"

#include <algorithm>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace morlane {

X11WindowCompositor::X11WindowCompositor(X11Connection& connection) : connection_(connection), image_(connection) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 2;
    available_ = XCompositeQueryExtension(connection.display(), &eventBase, &errorBase) &&
                 XCompositeQueryVersion(connection.display(), &major, &minor) && (major > 0 || minor >= 2);
}

// The loop ends because forget erases its entry even on a broken connection, where the Xlib calls
// are skipped. The backdrop's pixmap needs its own free: a named pixmap outlives its window.
X11WindowCompositor::~X11WindowCompositor() {
    while (!tracked_.empty()) forget(tracked_.begin()->first);
    if (!connection_.broken()) {
        if (backdropPixmap_) XFreePixmap(connection_.display(), backdropPixmap_);
        if (backdropWindow_) XDestroyWindow(connection_.display(), backdropWindow_);
        if (gc_) XFreeGC(connection_.display(), static_cast<GC>(gc_));
        if (scratch_) XFreePixmap(connection_.display(), scratch_);
    }
}

// Drops the cached pixmap and undoes the redirection made by pixmapFor, so a later use of the same
// id starts afresh. An unknown id is ignored.
void X11WindowCompositor::forget(std::uint32_t window) {
    const auto it = tracked_.find(window);
    if (it == tracked_.end()) return;
    if (!connection_.broken()) {
        if (it->second.pixmap) XFreePixmap(connection_.display(), it->second.pixmap);
        XCompositeUnredirectWindow(connection_.display(), window, CompositeRedirectAutomatic);
    }
    tracked_.erase(it);
}

void X11WindowCompositor::keepOnly(const std::vector<X11Window>& windows) {
    // The ids are gathered first because forget erases from the map being walked.
    std::vector<std::uint32_t> gone;
    for (const auto& entry : tracked_) {
        const std::uint32_t id = entry.first;
        if (std::none_of(windows.begin(), windows.end(), [id](const X11Window& w) { return w.id == id; }))
            gone.push_back(id);
    }
    for (auto id : gone) forget(id);
    // One sync serves the whole batch. Its result is ignored, since unredirecting a window that
    // has already been destroyed is an expected error.
    if (!gone.empty()) connection_.syncFailed();
}

// Returns the window's cached pixmap, redirecting and naming it on first use, or 0 when that
// fails. After a failure the entry stays with pixmap 0, so the next call tries the naming again
// without redirecting twice.
unsigned long X11WindowCompositor::pixmapFor(const X11Window& window) {
    Display* display = connection_.display();
    auto it = tracked_.find(window.id);
    if (it == tracked_.end()) {
        // Automatic redirection keeps the window on the screen as before and gives it contents
        // of its own, whole even where other windows cover it.
        XCompositeRedirectWindow(display, window.id, CompositeRedirectAutomatic);
        it = tracked_.emplace(window.id, Tracked{}).first;
    }
    Tracked& tracked = it->second;
    // A resized window gets new storage on the server, while the old name keeps the old contents,
    // so a change of size calls for a new name.
    if (tracked.pixmap && (tracked.width != window.width || tracked.height != window.height)) {
        XFreePixmap(display, tracked.pixmap);
        tracked.pixmap = 0;
    }
    if (!tracked.pixmap) {
        tracked.pixmap = XCompositeNameWindowPixmap(display, window.id);
        tracked.width = window.width;
        tracked.height = window.height;
        if (connection_.syncFailed()) {
            tracked.pixmap = 0;
            return 0;
        }
    }
    return tracked.pixmap;
}

// Creates the backdrop on first use and renews its pixmap when the root's size changes; otherwise
// the cached one is returned. A failed naming leaves the window in place and is retried next time,
// whereas a refused redirection is final.
unsigned long X11WindowCompositor::backdrop() {
    if (backdropRefused_) return 0;
    Display* display = connection_.display();
    Window rootReturn = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, connection_.root(), &rootReturn, &x, &y, &width, &height, &border, &depth)) return 0;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if (backdropPixmap_ && backdropWidth_ == w && backdropHeight_ == h) return backdropPixmap_;
    if (backdropPixmap_) XFreePixmap(display, backdropPixmap_);
    backdropPixmap_ = 0;
    if (!backdropWindow_) {
        XSetWindowAttributes attributes{};
        // ParentRelative takes the root's background, aligned to the root's origin, and needs the
        // parent's depth, hence CopyFromParent below. Override-redirect keeps window managers from
        // handling the window.
        attributes.background_pixmap = ParentRelative;
        attributes.override_redirect = True;
        backdropWindow_ = XCreateWindow(display, connection_.root(), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixmap | CWOverrideRedirect, &attributes);
        XCompositeRedirectWindow(display, backdropWindow_, CompositeRedirectManual);
        // A compositing manager that redirects the root's children by hand keeps the window to
        // itself: it is given up for good rather than shown.
        if (connection_.syncFailed()) {
            XDestroyWindow(display, backdropWindow_);
            backdropWindow_ = 0;
            backdropRefused_ = true;
            connection_.syncFailed();
            return 0;
        }
        // Lowered before it is mapped, so it starts behind the other windows. It must be mapped
        // before the naming below, which fails for a window that is not viewable.
        XLowerWindow(display, backdropWindow_);
        XMapWindow(display, backdropWindow_);
    } else {
        // A new size is a new pixmap, which the server fills with the background again.
        XResizeWindow(display, backdropWindow_, width, height);
    }
    backdropPixmap_ = XCompositeNameWindowPixmap(display, backdropWindow_);
    if (connection_.syncFailed()) {
        backdropPixmap_ = 0;
        return 0;
    }
    backdropWidth_ = w;
    backdropHeight_ = h;
    return backdropPixmap_;
}

const X11ShmImage* X11WindowCompositor::read(const X11Window& window) {
    if (!available_ || !window.viewable || window.width < 1 || window.height < 1) return nullptr;
    const unsigned long pixmap = pixmapFor(window);
    if (!pixmap) return nullptr;
    if (!image_.read(pixmap, 0, 0, window.width, window.height, window.depth)) {
        // Dropping the entry makes the next call redirect and name the window again instead of
        // reusing a pixmap that cannot be read.
        forget(window.id);
        return nullptr;
    }
    return &image_;
}

bool X11WindowCompositor::paint(const std::vector<X11Window>& windows, int originX, int originY, PixelBuffer& canvas) {
    return paintOn(windows, originX, originY, canvas.width(), canvas.height(), canvas.plane(0), canvas.stride(0), originX,
                   originY, false);
}

bool X11WindowCompositor::composeOnServer(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah,
                                          std::uint8_t* pixels, int stride, int originX, int originY,
                                          bool rootBackground) {
    Display* display = connection_.display();
    const int depth = connection_.rootDepth();
    // One viewable window of another depth rules out this path, even if it lies outside the area.
    for (const auto& window : windows)
        if (window.viewable && window.depth != depth) return false;  // a copy needs equal depths
    if (scratch_ && (scratchWidth_ < aw || scratchHeight_ < ah)) {
        XFreePixmap(display, scratch_);
        scratch_ = 0;
    }
    if (!scratch_) {
        // Each side only grows: after 800 × 200, a request for 300 × 600 gives 800 × 600, so
        // alternating shapes soon stop reallocating.
        scratchWidth_ = std::max(aw, scratchWidth_);
        scratchHeight_ = std::max(ah, scratchHeight_);
        scratch_ = XCreatePixmap(display, connection_.root(), static_cast<unsigned>(scratchWidth_),
                                 static_cast<unsigned>(scratchHeight_), static_cast<unsigned>(depth));
    }
    if (!gc_) {
        XGCValues values{};
        values.foreground = 0;  // black
        // Without this, every XCopyArea would queue an exposure event that nobody here reads.
        values.graphics_exposures = False;
        gc_ = XCreateGC(display, scratch_, GCForeground | GCGraphicsExposures, &values);
    }
    const GC gc = static_cast<GC>(gc_);
    const auto errorsBefore = connection_.errorCount();
    // Top to bottom, each window copies only what the windows above it leave visible (clip
    // regions in the area's coordinates), so every pixel is copied once; black fills the rest.
    const auto region = [](int x, int y, int width, int height) {
        // The caller must destroy the returned region. XRectangle holds 16-bit values, so area
        // sizes have to fit them.
        Region r = XCreateRegion();
        XRectangle rect{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
                        static_cast<unsigned short>(height)};
        XUnionRectWithRegion(&rect, r, r);
        return r;
    };
    Region covered = XCreateRegion();
    Region visible = XCreateRegion();
    bool copied = true;
    for (auto it = windows.rbegin(); it != windows.rend() && copied; ++it) {
        const auto& window = *it;
        if (!window.viewable || window.id == backdropWindow_) continue;
        // For a window at x 100, 300 wide, and an area at x 250, 400 wide, left is 250 and right
        // 400: 150 columns are copied from the window's column 150 to the area's column 0.
        const int left = std::max(window.x, ax);
        const int top = std::max(window.y, ay);
        const int right = std::min(window.x + window.width, ax + aw);
        const int bottom = std::min(window.y + window.height, ay + ah);
        if (right <= left || bottom <= top) continue;
        Region part = region(left - ax, top - ay, right - left, bottom - top);
        XSubtractRegion(part, covered, visible);
        // A window wholly hidden by those above is never redirected or named here, so it cannot
        // make the composition fail.
        if (!XEmptyRegion(visible)) {
            const unsigned long pixmap = pixmapFor(window);
            if (pixmap) {
                XSetRegion(display, gc, visible);
                XCopyArea(display, pixmap, scratch_, gc, left - window.x, top - window.y,
                          static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top), left - ax, top - ay);
            }
            copied = pixmap != 0;
        }
        XUnionRegion(covered, part, covered);
        XDestroyRegion(part);
    }
    if (copied) {
        Region area = region(0, 0, aw, ah);
        XSubtractRegion(area, covered, visible);
        if (!XEmptyRegion(visible)) {
            XSetRegion(display, gc, visible);
            const unsigned long background = rootBackground ? backdrop() : 0;
            // Black goes in first because the backdrop may be missing or may not reach all of the
            // area; the copy leaves pixels outside its source untouched.
            XFillRectangle(display, scratch_, gc, 0, 0, static_cast<unsigned>(aw), static_cast<unsigned>(ah));
            if (background) {
                XCopyArea(display, background, scratch_, gc, ax, ay, static_cast<unsigned>(aw), static_cast<unsigned>(ah), 0,
                          0);
            }
        }
        XDestroyRegion(area);
    }
    XDestroyRegion(covered);
    XDestroyRegion(visible);
    // The context is kept for later calls, so the clip of this one is removed.
    XSetClipMask(display, gc, None);
    if (!copied) return false;
    // The read waits for the server, so any error of the copies has arrived by then.
    if (!image_.read(scratch_, 0, 0, aw, ah, depth) || connection_.errorCount() != errorsBefore) return false;
    // The caller's pixels are touched only now, after every check, so a failure leaves them to
    // paintOn's fallback.
    for (int row = 0; row < ah; ++row) {
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(ay - originY + row) * stride + (ax - originX) * 4,
                    image_.data() + static_cast<std::ptrdiff_t>(row) * image_.stride(), static_cast<std::size_t>(aw) * 4);
    }
    return true;
}

bool X11WindowCompositor::paintArea(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah,
                                    std::uint8_t* pixels, int stride, int originX, int originY) {
    return paintOn(windows, ax, ay, aw, ah, pixels, stride, originX, originY, true);
}

bool X11WindowCompositor::paintOn(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah,
                                  std::uint8_t* pixels, int stride, int originX, int originY, bool rootBackground) {
    // An empty area succeeds when Composite is there, and pixmaps of zero size are never
    // requested.
    if (aw < 1 || ah < 1) return available_;
    if (available_ && composeOnServer(windows, ax, ay, aw, ah, pixels, stride, originX, originY, rootBackground))
        return true;
    // Windows of another depth (or a failed copy): each window's part is read and painted here.
    const unsigned long background = rootBackground && available_ ? backdrop() : 0;
    // The background must be copied out before the window loop, which reuses the same image. If
    // this read fails, the area starts black.
    const bool beneath = background && image_.read(background, ax, ay, aw, ah, connection_.rootDepth());
    for (int row = 0; row < ah; ++row) {
        std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(ay - originY + row) * stride + (ax - originX) * 4;
        if (beneath)
            std::memcpy(line, image_.data() + static_cast<std::ptrdiff_t>(row) * image_.stride(), static_cast<std::size_t>(aw) * 4);
        else
            std::memset(line, 0, static_cast<std::size_t>(aw) * 4);
    }
    bool complete = true;
    // Here later windows simply overwrite earlier ones, so the list is walked bottom to top, the
    // reverse of the server path.
    for (const auto& window : windows) {
        if (!window.viewable || !available_ || window.id == backdropWindow_) continue;
        const int left = std::max(window.x, ax);
        const int top = std::max(window.y, ay);
        const int right = std::min(window.x + window.width, ax + aw);
        const int bottom = std::min(window.y + window.height, ay + ah);
        if (right <= left || bottom <= top) continue;
        const unsigned long pixmap = pixmapFor(window);
        if (!pixmap || !image_.read(pixmap, left - window.x, top - window.y, right - left, bottom - top, window.depth)) {
            // A window that cannot be read is skipped and the rest are still painted; only the
            // result tells the caller.
            if (pixmap) forget(window.id);
            complete = false;
            continue;
        }
        for (int row = 0; row < bottom - top; ++row) {
            const std::uint8_t* src = image_.data() + static_cast<std::ptrdiff_t>(row) * image_.stride();
            // With an origin of 100 and left at 130, each row starts 30 pixels, or 120 bytes, into
            // the caller's line.
            std::uint8_t* dst = pixels + static_cast<std::ptrdiff_t>(top - originY + row) * stride + (left - originX) * 4;
            std::memcpy(dst, src, static_cast<std::size_t>(right - left) * 4);
        }
    }
    return complete && available_;
}

}  // namespace morlane
