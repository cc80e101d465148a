/*
 * Produces capture samples by draining X events, reading pixels and converting them, in that
 * order, on each poll. Events become flags and rectangles (polledDamage_, forceRead_, stackStale_,
 * the cursor state); a poll that finds none of consequence ends as idle without touching pixels.
 * Otherwise readSource fills the image, records in readChanges_ what it altered, and the
 * conversion uses that list to bring a pooled buffer up to date. A helper thread shares just the
 * atomics, an eventfd and the socket number with the polling thread, and calls the wake callback.
 * The callback has to be set before start(), which creates that thread only when one exists.
 */
#include "Platform/Capture/X11CaptureStream.hpp"

#include "Platform/Video/Bt709Converter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Foundation/FrameTrace.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace morlane {

namespace {

// pollSource takes this just before a read; it becomes the sample's displayTicks and, divided by
// 1000, the key under which the frame's trace stages are recorded.
std::uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Strict comparisons make the rectangles half-open, so ones that merely touch do not intersect: x
// 0 width 10 against x 10 fails at 10 < 10.
bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Premultiplied ARGB over BGRX.
void blend(std::uint8_t* dst, std::uint32_t argb) {
    // The colour is already multiplied by alpha, so only the destination is scaled, with 127 added
    // for rounding. For 0x80402010 over a blue of 200: alpha 128, inverse 127, 16 + (200 * 127 +
    // 127) / 255 = 116. A premultiplied channel is no larger than its alpha, which keeps the sum
    // within 255. The fourth destination byte is left alone.
    const std::uint32_t a = argb >> 24;
    if (a == 0) return;
    const std::uint32_t inverse = 255 - a;
    dst[0] = static_cast<std::uint8_t>((argb & 0xff) + (dst[0] * inverse + 127) / 255);
    dst[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (dst[1] * inverse + 127) / 255);
    dst[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (dst[2] * inverse + 127) / 255);
}

// The X server stamps events with the low 32 bits of its CLOCK_MONOTONIC milliseconds: the
// microseconds of such a stamp taken shortly before `nearUs`.
std::int64_t serverTimeUs(std::uint32_t stampMs, std::int64_t nearUs) {
    // The stamp borrows the high bits of the nearby time, which is wrong when the low 32 bits
    // wrapped in between. With nearMs 0x100000005 and stamp 0xfffffff0 the joined value is
    // 0x1fffffff0, more than 2^31 ahead, so 2^32 is taken off; the result 0xfffffff0 lies 21 ms
    // before nearMs.
    const std::int64_t nearMs = nearUs / 1000;
    std::int64_t ms = (nearMs & ~std::int64_t{0xffffffff}) | stampMs;
    if (ms > nearMs + (std::int64_t{1} << 31)) ms -= std::int64_t{1} << 32;
    return ms * 1000;
}

// Damage lists longer than this become their bounding rectangle.
constexpr std::size_t kMaxAreas = 64;
// Damaged rows closer than this are read as one band: a read is a round trip to the server.
constexpr int kBandGap = 64;
// Bands are read one by one up to this many; more, or more than this share of the rows, are
// read as the whole rectangle at once (and damage covering this share of the pixels is
// converted whole).
constexpr std::size_t kMaxBands = 8;
// For a rectangle of 1080 rows the limit is reached at 810 covered rows.
constexpr int kWholeReadPercent = 75;

}  // namespace

// The damage objects of the captured drawables and the event numbers they report with.
struct X11CaptureStream::Damage {
    // The server assigns extension event numbers at run time, so an event is recognised by this
    // base plus the extension's own constant.
    int eventBase = 0;
    int fixesEventBase = 0;
    std::map<std::uint32_t, unsigned long> objects;  // drawable -> Damage
};

X11CaptureStream::X11CaptureStream(std::string displayName, CaptureSource source)
    : displayName_(std::move(displayName)), source_(source) {}

// The watch thread has to be joined before the members go: destroying a joinable std::thread ends
// the process.
X11CaptureStream::~X11CaptureStream() { stop(); }

// SHM, DAMAGE and XFIXES are required for every kind of source, COMPOSITE only for windows and
// applications; a display without it still captures but refuses exclusions. On failure error is
// filled and started_ is not set, so polls bring no frames.
bool X11CaptureStream::start(const CaptureStreamConfiguration& configuration, std::string& error) {
    connection_ = X11Connection::open(displayName_);
    if (!connection_) {
        error = "cannot open the X display";
        return false;
    }
    Display* display = connection_->display();
    int errorBase = 0;
    damage_ = std::make_unique<Damage>();
    if (!XShmQueryExtension(display) || !XDamageQueryExtension(display, &damage_->eventBase, &errorBase) ||
        !XFixesQueryExtension(display, &damage_->fixesEventBase, &errorBase)) {
        error = "the X server lacks MIT-SHM, DAMAGE or XFIXES";
        connection_.reset();
        return false;
    }
    // Both extensions expect a client to negotiate a version before its other requests; the
    // numbers that come back are not used.
    int major = 2, minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    XDamageQueryVersion(display, &major, &minor);
    image_ = std::make_unique<X11ShmImage>(*connection_);
    // This reports changes of shape only. Pointer movement brings no event here, which is why
    // changedSinceLastPoll asks for the position itself.
    XFixesSelectCursorInput(display, connection_->root(), XFixesDisplayCursorNotifyMask);
    switch (source_.kind) {
    case CaptureSource::Kind::display:
        compositor_ = std::make_unique<X11WindowCompositor>(*connection_);  // for excluded windows
        trackDamage({static_cast<std::uint32_t>(connection_->root())});
        break;
    case CaptureSource::Kind::window: {
        compositor_ = std::make_unique<X11WindowCompositor>(*connection_);
        const auto window = X11Screen::describe(*connection_, source_.window);
        if (!compositor_->available() || !window) {
            error = compositor_->available() ? "the window is gone" : "the X server lacks COMPOSITE";
            connection_.reset();
            return false;
        }
        window_ = *window;
        // Brings the configure, map, unmap and destroy events from which changedSinceLastPoll
        // keeps window_ current.
        XSelectInput(display, window_.id, StructureNotifyMask);
        trackDamage({window_.id});
        break;
    }
    case CaptureSource::Kind::application:
        compositor_ = std::make_unique<X11WindowCompositor>(*connection_);
        if (!compositor_->available()) {
            error = "the X server lacks COMPOSITE";
            connection_.reset();
            return false;
        }
        canvas_ = PixelBuffer::make(source_.width, source_.height, PixelFormat::bgra);
        if (!canvas_) {
            error = "the display rectangle is empty";
            connection_.reset();
            return false;
        }
        // Forced, so the window list and its damage objects exist before the first poll instead of
        // after fifteen.
        refreshApplicationWindows(true);
        break;
    }
    // The window can vanish between describe() and the requests that name it. The check stands
    // first in the condition and so runs for every kind of source, but only a window source treats
    // a failure as fatal.
    if (connection_->syncFailed() && source_.kind == CaptureSource::Kind::window) {
        error = "the window is gone";
        connection_.reset();
        return false;
    }
    configuration_ = configuration;
    // The first poll must deliver a picture even if nothing is drawn meanwhile. lastReadOk_ starts
    // true because false would make a window source look destroyed to pollSource and keep
    // isCapturing() false until a read.
    forceRead_ = true;
    started_ = true;
    lastReadOk_ = true;
    startWatch();
    return true;
}

void X11CaptureStream::startWatch() {
    if (!wake_ || watch_.joinable()) return;
    watchControl_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watchControl_ < 0) return;  // polled at the frame rate only
    watchStopping_ = false;
    watchArmed_ = false;
    // The descriptor is fetched here, on the polling thread, so the watch never has to touch the
    // Display.
    const int connection = ConnectionNumber(connection_->display());
    watch_ = std::thread([this, connection] {
        for (;;) {
            // While disarmed, only the eventfd is polled: input that the polling thread has not
            // drained yet would otherwise make poll() return at once, over and over. armWatch sets
            // the flag and writes to the eventfd, so the loop comes round and looks at the flag
            // again.
            const bool armed = watchArmed_.load();
            pollfd fds[2] = {{watchControl_, POLLIN, 0}, {connection, POLLIN, 0}};
            const int ready = ::poll(fds, armed ? 2 : 1, -1);
            // Tested ahead of the poll result, so a stop request wins over input, errors and
            // interrupted calls.
            if (watchStopping_.load()) return;
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) {
                // Reading resets the eventfd's counter; left unread it would stay readable and the
                // loop would spin.
                std::uint64_t count = 0;
                (void)::read(watchControl_, &count, sizeof count);
                continue;
            }
            if (fds[1].revents & (POLLERR | POLLHUP)) return;  // the poll reports the broken connection
            // The exchange disarms the watch, so one arming gives at most one wake however much
            // input follows. The trace time is stored before the callback so that the poll it
            // triggers can find it.
            if ((fds[1].revents & POLLIN) && watchArmed_.exchange(false)) {
                if (FrameTrace::enabled()) wokeUs_.store(FrameTrace::nowUs());
                wake_();
            }
        }
    });
}

// The flag is set before the write, so the woken thread sees it, and the descriptor is closed only
// after the join because the thread polls it until then. The wake callback must not call stop()
// from the watch thread, which would then join itself. Calling this again, or without a thread,
// does nothing harmful to the state: the descriptor is already -1.
void X11CaptureStream::stopWatch() {
    if (watch_.joinable()) {
        watchStopping_ = true;
        const std::uint64_t one = 1;
        (void)::write(watchControl_, &one, sizeof one);
        watch_.join();
    }
    if (watchControl_ >= 0) ::close(watchControl_);
    watchControl_ = -1;
}

void X11CaptureStream::armWatch() {
    if (!watch_.joinable()) return;
    // Events Xlib already read from the socket while the poll ran would not wake the watch.
    if (XEventsQueued(connection_->display(), QueuedAlready) > 0) {
        // Here the callback runs on the polling thread, from inside poll(), whereas the watch
        // calls it from its own thread; it has to cope with both.
        wake_();
        return;
    }
    // The eventfd is written only when the flag changes from false to true. If it was already set,
    // the watch is waiting on the connection or about to.
    if (!watchArmed_.exchange(true)) {
        const std::uint64_t one = 1;
        (void)::write(watchControl_, &one, sizeof one);
    }
}

// Only stores the settings; the next poll applies them. forceRead_ makes that poll deliver a frame
// though the screen may not have changed, and rules out a partial read under the old crop.
bool X11CaptureStream::update(const CaptureStreamConfiguration& configuration) {
    if (!started_ || configuration.width < 1 || configuration.height < 1) return false;
    configuration_ = configuration;
    forceRead_ = true;
    return true;
}

void X11CaptureStream::stop() {
    // The watch goes first because it polls the connection's socket, which is closed below.
    stopWatch();
    if (!connection_) return;
    // Requests are pointless on a broken connection, so the damage objects are destroyed
    // explicitly only on a working one.
    if (!connection_->broken()) {
        for (const auto& [drawable, object] : damage_->objects) XDamageDestroy(connection_->display(), object);
        XSync(connection_->display(), False);
    }
    // The compositor and the image were built on *connection_, so they are released before it. A
    // second stop() returns early at the null connection.
    compositor_.reset();
    image_.reset();
    damage_.reset();
    connection_.reset();
    started_ = false;
}

// An empty set ends the exclusion and succeeds in any state, even before start(). A non-empty one
// needs a running stream, and for a display also COMPOSITE. The window list itself is not built
// here but by patchExcludedWindows at the next read, prompted by stackStale_.
bool X11CaptureStream::excludeWindows(const std::set<std::uint32_t>& windows) {
    if (windows.empty()) {
        if (!excluded_.empty()) forceRead_ = true;
        excluded_.clear();
        stack_.clear();
        shown_.clear();
        covers_.clear();
        if (started_ && connection_ && !connection_->broken() && source_.kind == CaptureSource::Kind::display) {
            // XSelectInput replaces this client's whole mask for the root, so this ends the
            // reports about its children. Tracking the root alone then destroys the damage objects
            // of the individual windows.
            XSelectInput(connection_->display(), connection_->root(), NoEventMask);
            trackDamage({static_cast<std::uint32_t>(connection_->root())});
            compositor_->keepOnly({});
        }
        return true;
    }
    if (!exclusionSupported_ || !started_ || !connection_ || connection_->broken()) return false;
    if (source_.kind != CaptureSource::Kind::display) return true;  // windows of a scope are read alone
    if (!compositor_ || !compositor_->available()) return false;
    // The top-level windows' stacking, geometry and mapping are listed again only when the
    // server reports a change among the root's children.
    XSelectInput(connection_->display(), connection_->root(), SubstructureNotifyMask);
    excluded_ = windows;
    stackStale_ = true;
    forceRead_ = true;
    return true;
}

// An unmapped window, or an application without a viewable window, counts as not capturing
// although the stream is still started and may resume.
bool X11CaptureStream::isCapturing() const {
    if (!started_ || !connection_ || connection_->broken() || !lastReadOk_) return false;
    switch (source_.kind) {
    case CaptureSource::Kind::display: return true;
    case CaptureSource::Kind::window: return window_.viewable;
    case CaptureSource::Kind::application:
        return std::any_of(windows_.begin(), windows_.end(), [](const X11Window& w) { return w.viewable; });
    }
    return false;
}

// Brings the damage objects in line with the given list: those of drawables no longer listed are
// destroyed, those still listed are kept, and new ones are created. Calling it with an unchanged
// or repeating list costs no request.
void X11CaptureStream::trackDamage(const std::vector<std::uint32_t>& drawables) {
    Display* display = connection_->display();
    for (auto it = damage_->objects.begin(); it != damage_->objects.end();) {
        if (std::find(drawables.begin(), drawables.end(), it->first) == drawables.end()) {
            XDamageDestroy(display, it->second);
            it = damage_->objects.erase(it);
        } else {
            ++it;
        }
    }
    for (auto drawable : drawables) {
        if (damage_->objects.count(drawable)) continue;
        // Raw rectangles: every drawing operation reports its area, no region to fetch or clear.
        damage_->objects[drawable] = XDamageCreate(display, drawable, XDamageReportRawRectangles);
    }
}

void X11CaptureStream::refreshApplicationWindows(bool force) {
    // Listing the windows is left to every fifteenth unforced poll, so a new window of the
    // application can go unnoticed for that many polls.
    if (!force && ++pollsSinceWindowList_ < 15) return;
    pollsSinceWindowList_ = 0;
    std::vector<X11Window> mine;
    for (auto& window : X11Screen::topLevelWindows(*connection_))
        if (window.pid == source_.pid) mine.push_back(std::move(window));
    // On a difference, painting, tracking and the stored list move together, and forceRead_ makes
    // this very poll repaint, since pollSource refreshes the list before it decides whether
    // anything changed.
    if (mine != windows_) {
        forceRead_ = true;
        windows_ = std::move(mine);
        std::vector<std::uint32_t> ids;
        for (const auto& w : windows_) ids.push_back(w.id);
        compositor_->keepOnly(windows_);
        trackDamage(ids);
    }
}

namespace {

// A window of the root's children was created, destroyed, mapped, unmapped, reparented, moved,
// resized or restacked (the events SubstructureNotifyMask brings on the root).
bool rootChildEvent(const XEvent& event, unsigned long root) {
    switch (event.type) {
    case CreateNotify: return event.xcreatewindow.parent == root;
    case DestroyNotify:
    case MapNotify:
    case UnmapNotify:
    case ConfigureNotify:
    case ReparentNotify:
    case CirculateNotify:
    // In these events xany.window overlays the field naming the window the event was selected on,
    // not the child concerned. The same kinds of event selected on a window itself therefore do
    // not match the root.
    case GravityNotify: return event.xany.window == root;
    default: return false;
    }
}

}  // namespace

// Empties the event queue into the members and tells whether a new frame is worth reading. Any
// number of events collapse into one answer, so a burst of drawing costs one frame.
bool X11CaptureStream::changedSinceLastPoll() {
    Display* display = connection_->display();
    bool changed = false;
    // Taken and cleared in one step, so a wake time is credited to a single poll.
    const std::int64_t woke = wokeUs_.exchange(0);  // frame tracing: when the watch saw this input
    // The captured rectangle in root coordinates (display scope) for damage and the cursor.
    int ax = source_.x, ay = source_.y, aw = source_.width, ah = source_.height;
    if (source_.kind == CaptureSource::Kind::window) {
        ax = window_.x;
        ay = window_.y;
        aw = window_.width;
        ah = window_.height;
    }
    if (source_.kind == CaptureSource::Kind::display && configuration_.crop) {
        // The position is rounded down and the size up: a crop at x 10.6 of width 100.2 is tested
        // as 10 to 111, while displayReadArea reads 11 to 111.
        ax += static_cast<int>(std::floor(configuration_.crop->x));
        ay += static_cast<int>(std::floor(configuration_.crop->y));
        aw = static_cast<int>(std::ceil(configuration_.crop->width));
        ah = static_cast<int>(std::ceil(configuration_.crop->height));
    }
    const ReadArea read = source_.kind == CaptureSource::Kind::display ? displayReadArea() : ReadArea{};
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == damage_->eventBase + XDamageNotify) {
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
            // Only root damage is tested against the rectangle. Damage of another window is in
            // that window's own coordinates, and for a display it comes from windows watched
            // because an excluded one may cover them, so it counts as it is.
            if (source_.kind != CaptureSource::Kind::display || notify.drawable != connection_->root() ||
                intersects(notify.area.x, notify.area.y, notify.area.width, notify.area.height, ax, ay, aw, ah)) {
                // Only the first damage since the last read is kept, so the trace measures the
                // longest wait.
                if (FrameTrace::enabled() && damageSeenUs_ == 0) {
                    damageSeenUs_ = woke ? woke : FrameTrace::nowUs();
                    damageServerMs_ = static_cast<std::uint32_t>(notify.timestamp);
                }
                changed = true;
            }
            if (source_.kind == CaptureSource::Kind::display && notify.drawable == connection_->root()) {
                // Shifts root coordinates to the read area and clips them. With read.x 100, damage
                // at x 90 of width 30 becomes -10 to 20, then 0 to 20.
                const Area area{notify.area.x - read.x, notify.area.y - read.y,
                                notify.area.x - read.x + notify.area.width, notify.area.y - read.y + notify.area.height};
                const Area clipped{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, read.width),
                                   std::min(area.bottom, read.height)};
                if (!clipped.empty()) {
                    addDamage(polledDamage_, clipped);
                    changed = true;
                }
            }
        } else if (source_.kind == CaptureSource::Kind::display && rootChildEvent(event, connection_->root())) {
            // A window beneath (or a cover) appeared, went, moved or changed its place in the stack.
            stackStale_ = true;
            if (!excluded_.empty()) changed = true;
        } else if (event.type == damage_->fixesEventBase + XFixesCursorNotify) {
            // Zero is the mark for "fetch the image again", used below.
            cursorSerial_ = 0;  // a new shape: fetched below
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == window_.id) {
            // Clearing lastReadOk_ is what makes pollSource return before it reads the destroyed
            // window.
            window_.viewable = false;
            lastReadOk_ = false;
        } else if (event.type == UnmapNotify && event.xunmap.window == window_.id) {
            window_.viewable = false;
        } else if (event.type == MapNotify && event.xmap.window == window_.id) {
            window_.viewable = true;
            changed = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == window_.id) {
            // Asked anew because the event's position is relative to the parent, which may be a
            // window manager's frame and not the root. If the window cannot be described, the last
            // known geometry stays.
            if (const auto described = X11Screen::describe(*connection_, window_.id)) window_ = *described;
            changed = true;
        }
    }
    if (configuration_.showsCursor) {
        Window rootReturn = None, child = None;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned int mask = 0;
        if (XQueryPointer(display, connection_->root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
            const bool shapeChanged = cursorSerial_ == 0;
            if (shapeChanged) {
                if (XFixesCursorImage* cursor = XFixesGetCursorImage(display)) {
                    // A serial of zero is stored as 1, since zero would have the image fetched
                    // again on every poll.
                    cursorSerial_ = cursor->cursor_serial ? cursor->cursor_serial : 1;
                    cursorWidth_ = cursor->width;
                    cursorHeight_ = cursor->height;
                    cursorHotX_ = cursor->xhot;
                    cursorHotY_ = cursor->yhot;
                    cursorPixels_.resize(static_cast<std::size_t>(cursor->width) * cursor->height);
                    // Xlib hands out one 32-bit ARGB pixel per unsigned long, which is 64 bits
                    // wide on LP64 systems, so the pixels are narrowed one at a time and not
                    // copied as a block.
                    for (std::size_t i = 0; i < cursorPixels_.size(); ++i)
                        cursorPixels_[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
                    XFree(cursor);
                }
            }
            if (shapeChanged || rootX != cursorX_ || rootY != cursorY_) {
                // Both places count: a cursor that has just left the rectangle still needs a frame
                // that erases it.
                const bool before = intersects(cursorX_ - cursorHotX_, cursorY_ - cursorHotY_, cursorWidth_,
                                               cursorHeight_, ax, ay, aw, ah);
                const bool after = intersects(rootX - cursorHotX_, rootY - cursorHotY_, cursorWidth_, cursorHeight_,
                                              ax, ay, aw, ah);
                if (before || after) changed = true;
                cursorX_ = rootX;
                cursorY_ = rootY;
            }
        }
    }
    return changed;
}

// Draws at the pointer position less the hot spot, in coordinates of the picture whose top left is
// originX, originY. The loops start and end at the picture's edges: with left at -3 the first
// column drawn is 3, landing on pixel 0.
void X11CaptureStream::drawCursor(std::uint8_t* pixels, int stride, int width, int height, int originX, int originY) {
    const int left = cursorX_ - cursorHotX_ - originX;
    const int top = cursorY_ - cursorHotY_ - originY;
    for (int row = std::max(0, -top); row < cursorHeight_ && top + row < height; ++row) {
        for (int col = std::max(0, -left); col < cursorWidth_ && left + col < width; ++col) {
            blend(pixels + static_cast<std::ptrdiff_t>(top + row) * stride + (left + col) * 4,
                  cursorPixels_[static_cast<std::size_t>(row) * static_cast<std::size_t>(cursorWidth_) +
                                static_cast<std::size_t>(col)]);
        }
    }
}

// Leaves the pixels in image_, windowImage_ or canvas_ according to the kind of source;
// sourcePlanes picks the same one. The cursor goes in last, over everything else.
bool X11CaptureStream::readSource() {
    switch (source_.kind) {
    case CaptureSource::Kind::display: {
        const ReadArea area = displayReadArea();
        const int x = area.x, y = area.y, w = area.width, h = area.height;
        // Only the damaged rows when the image holds the last read of this very rectangle and
        // nothing else is painted into it but the cursor (whose place is read again to clear it).
        const bool partial = !forceRead_ && lastReadOk_ && excluded_.empty() && image_->data() &&
                             lastRead_.x == x && lastRead_.y == y && image_->width() == w && image_->height() == h;
        // Assume a whole read and forget the old rectangle first. If the read fails, the image's
        // content is unknown, and the cleared lastRead_ keeps the next one from building on it.
        readChanges_.clear();
        readWhole_ = true;
        lastRead_ = {};
        if (partial) {
            readChanges_ = polledDamage_;
            if (!cursorDrawn_.empty()) addDamage(readChanges_, cursorDrawn_);
            if (!readDisplayBands(area)) return false;
        } else if (!image_->read(connection_->root(), x, y, w, h, connection_->rootDepth())) {
            return false;
        }
        lastRead_ = area;
        // The read has just overwritten the old cursor, so nothing is drawn in the image at this
        // point.
        cursorDrawn_ = {};
        if (!excluded_.empty()) patchExcludedWindows(x, y, w, h);
        if (configuration_.showsCursor) {
            drawCursor(image_->data(), image_->stride(), w, h, x, y);
            const int left = cursorX_ - cursorHotX_ - x, top = cursorY_ - cursorHotY_ - y;
            // The cursor's place, clipped to the image, is kept so that the next partial read can
            // restore the pixels under it. It also joins this frame's changes, or the conversion
            // would miss the newly blended pixels.
            cursorDrawn_ = {std::max(left, 0), std::max(top, 0), std::min(left + cursorWidth_, w),
                            std::min(top + cursorHeight_, h)};
            if (cursorDrawn_.empty()) cursorDrawn_ = {};
            else if (!readWhole_) addDamage(readChanges_, cursorDrawn_);
        }
        return true;
    }
    case CaptureSource::Kind::window: {
        // The image is the compositor's; only a pointer is kept, for sourcePlanes to use after
        // this read. Null means the window could not be read.
        const X11ShmImage* image = compositor_->read(window_);
        windowImage_ = image;
        if (!image) return false;
        if (configuration_.showsCursor)
            drawCursor(image->data(), image->stride(), image->width(), image->height(), window_.x, window_.y);
        return true;
    }
    case CaptureSource::Kind::application: {
        compositor_->paint(windows_, source_.x, source_.y, *canvas_);
        if (configuration_.showsCursor)
            drawCursor(canvas_->plane(0), canvas_->stride(0), canvas_->width(), canvas_->height(), source_.x,
                       source_.y);
        return true;
    }
    }
    return false;
}

// Paints over the areas of the excluded windows in an image that has just been read whole;
// readSource never reads partially while windows are excluded.
void X11CaptureStream::patchExcludedWindows(int x, int y, int width, int height) {
    if (stackStale_) {
        stackStale_ = false;
        std::set<std::uint32_t> hidden;
        // An excluded window may sit inside a frame, so it is the root's child holding it that
        // gets hidden. Several windows in one holder yield a single entry, and one without a
        // holder is passed over.
        for (const auto window : excluded_)
            if (const auto holder = X11Screen::rootChildHolding(*connection_, window)) hidden.insert(holder);
        auto stack = X11Screen::stackedChildren(*connection_);
        shown_.clear();
        covers_.clear();
        for (auto& window : stack) (hidden.count(window.id) ? covers_ : shown_).push_back(window);
        if (stack != stack_) {
            // What lies beneath changes without touching the screen: watch each window for damage.
            std::vector<std::uint32_t> drawables{static_cast<std::uint32_t>(connection_->root())};
            for (const auto& window : shown_) drawables.push_back(window.id);
            trackDamage(drawables);
            compositor_->keepOnly(shown_);
            stack_ = std::move(stack);
        }
    }
    for (const auto& cover : covers_) {
        // Only the part of the cover inside the read rectangle is rebuilt: a cover at x -50 of
        // width 200 over a read starting at 0 gives 0 to 150.
        const int left = std::max(cover.x, x);
        const int top = std::max(cover.y, y);
        const int right = std::min(cover.x + cover.width, x + width);
        const int bottom = std::min(cover.y + cover.height, y + height);
        if (right <= left || bottom <= top) continue;
        compositor_->paintArea(shown_, left, top, right - left, bottom - top, image_->data(), image_->stride(), x, y);
    }
}

// Describes the pixels of the last successful read and must not be called without one, as the
// image pointers are used unchecked.
PixelConverter::Planes X11CaptureStream::sourcePlanes() const {
    PixelConverter::Planes planes;
    planes.format = PixelFormat::bgra;
    std::uint8_t* data = nullptr;
    int stride = 0, width = 0, height = 0;
    if (source_.kind == CaptureSource::Kind::application) {
        data = canvas_->plane(0);
        stride = canvas_->stride(0);
        width = canvas_->width();
        height = canvas_->height();
    } else {
        const X11ShmImage* image = source_.kind == CaptureSource::Kind::display ? image_.get() : windowImage_;
        data = image->data();
        stride = image->stride();
        width = image->width();
        height = image->height();
    }
    int cx = 0, cy = 0, cw = width, ch = height;
    // A display's crop is already applied by reading just that rectangle; applying it again would
    // shift the picture. For the others the start is rounded down to an even pixel and the size
    // limited to what remains: in a 200 pixel wide image, x 101 and width 150 become 100 and 100.
    if (configuration_.crop && source_.kind != CaptureSource::Kind::display) {
        cx = std::clamp(static_cast<int>(std::lround(configuration_.crop->x)), 0, width - 1) & ~1;
        cy = std::clamp(static_cast<int>(std::lround(configuration_.crop->y)), 0, height - 1) & ~1;
        cw = std::clamp(static_cast<int>(std::lround(configuration_.crop->width)), 1, width - cx);
        ch = std::clamp(static_cast<int>(std::lround(configuration_.crop->height)), 1, height - cy);
    }
    planes.width = cw;
    planes.height = ch;
    planes.data[0] = data + static_cast<std::ptrdiff_t>(cy) * stride + cx * 4;
    planes.stride[0] = stride;
    return planes;
}

CaptureSample X11CaptureStream::poll() {
    CaptureSample sample = pollSource();
    // Armed only after the events were drained; armed earlier, the watch could wake for input this
    // poll is about to consume.
    if (started_ && connection_ && !connection_->broken()) armWatch();
    return sample;
}

// The order of the tests decides the status: a broken connection or destroyed window first, then
// idle, then an unmapped window, and only then a read. A suspended return leaves forceRead_ set,
// so a pending forced frame is still due once the window is mapped.
CaptureSample X11CaptureStream::pollSource() {
    CaptureSample sample;
    if (!started_ || !connection_ || connection_->broken()) {
        lastReadOk_ = false;
        return sample;
    }
    if (source_.kind == CaptureSource::Kind::application) refreshApplicationWindows(false);
    const bool changed = changedSinceLastPoll();
    if (source_.kind == CaptureSource::Kind::window && !lastReadOk_) return sample;  // the window was destroyed
    if (!changed && !forceRead_) {
        sample.status = CaptureFrameStatus::idle;
        return sample;
    }
    if (source_.kind == CaptureSource::Kind::window && !window_.viewable) {
        sample.status = CaptureFrameStatus::suspended;
        return sample;
    }
    const std::uint64_t readAt = monotonicNs();
    if (!readSource()) {
        lastReadOk_ = false;
        sample.status = source_.kind == CaptureSource::Kind::display ? CaptureFrameStatus::blank
                                                                    : CaptureFrameStatus::stopped;
        return sample;
    }
    lastReadOk_ = true;
    // Reset only after a successful read; a failed one leaves forceRead_ and the polled damage as
    // they were.
    forceRead_ = false;
    const bool tracing = FrameTrace::enabled();
    const auto readUs = static_cast<std::int64_t>(readAt / 1000);
    if (tracing) {
        if (damageSeenUs_ != 0) {
            FrameTrace::record(FrameTrace::Stage::damaged, readUs, 0, serverTimeUs(damageServerMs_, damageSeenUs_));
            FrameTrace::record(FrameTrace::Stage::noticed, readUs, 0, damageSeenUs_);
        }
        FrameTrace::record(FrameTrace::Stage::read, readUs, 0, FrameTrace::nowUs());
    }
    damageSeenUs_ = 0;
    // This damage is now in the image. What the output buffers still lack is kept separately, in
    // bufferDamage_.
    polledDamage_.clear();
    // Without a buffer there is no target, and the poll ends as blank below.
    auto buffer = pool_.take(configuration_.width, configuration_.height, configuration_.pixelFormat);
    const auto target = buffer ? PixelConverter::planes(*buffer) : std::nullopt;
    const auto source = sourcePlanes();
    // Same-size NV12 of a display is converted per damaged rectangle; everything else whole.
    const bool incremental = source_.kind == CaptureSource::Kind::display &&
                             configuration_.pixelFormat == PixelFormat::nv12 && target &&
                             source.width == target->width && source.height == target->height;
    // Frames converted whole are not entered in the records, so records kept across them would
    // miss changes. With none left, the next incremental frame converts its buffer whole.
    if (!incremental) bufferDamage_.clear();
    const bool converted = incremental ? convertDamage(buffer) : target && converter_.convert(source, *target);
    if (!converted) {
        sample.status = CaptureFrameStatus::blank;
        return sample;
    }
    if (tracing) FrameTrace::record(FrameTrace::Stage::converted, readUs, 0, FrameTrace::nowUs());
    sample.status = CaptureFrameStatus::complete;
    sample.buffer = std::move(buffer);
    sample.displayTicks = readAt;
    return sample;
}

// The crop is relative to the monitor, the result to the root: a monitor at x 1920 with a crop at
// 10.5 is read from 1931.
X11CaptureStream::ReadArea X11CaptureStream::displayReadArea() const {
    ReadArea area{source_.x, source_.y, source_.width, source_.height};
    if (configuration_.crop) {
        area.x += static_cast<int>(std::lround(configuration_.crop->x));
        area.y += static_cast<int>(std::lround(configuration_.crop->y));
        area.width = static_cast<int>(std::lround(configuration_.crop->width));
        area.height = static_cast<int>(std::lround(configuration_.crop->height));
    }
    return area;
}

// Keeps the list short without losing a changed pixel. An area inside a known one is dropped, and
// one that contains a known one takes its place; partly overlapping areas both stay.
void X11CaptureStream::addDamage(std::vector<Area>& areas, Area area) const {
    for (auto& known : areas) {
        if (known.left <= area.left && known.top <= area.top && known.right >= area.right &&
            known.bottom >= area.bottom)
            return;
        if (area.left <= known.left && area.top <= known.top && area.right >= known.right &&
            area.bottom >= known.bottom) {
            known = area;
            return;
        }
    }
    if (areas.size() < kMaxAreas) {
        areas.push_back(area);
        return;
    }
    // At the limit, everything collapses into one box, which may include unchanged pixels: 0,0 to
    // 10,10 and 90,90 to 100,100 would give 0,0 to 100,100.
    for (const auto& known : areas) {
        area.left = std::min(area.left, known.left);
        area.top = std::min(area.top, known.top);
        area.right = std::max(area.right, known.right);
        area.bottom = std::max(area.bottom, known.bottom);
    }
    areas.assign(1, area);
}

bool X11CaptureStream::readDisplayBands(const ReadArea& area) {
    // The damaged rows, as bands of whole rows (the image's rows are the server's): nearby ones
    // joined, since each read waits for the server.
    struct Band {
        int top = 0, bottom = 0;
    };
    std::array<Band, kMaxBands> bands;
    std::size_t count = 0;
    bool whole = false;
    // Sorting by top is what allows each area to be compared with the last band only.
    std::sort(readChanges_.begin(), readChanges_.end(), [](const Area& a, const Area& b) { return a.top < b.top; });
    for (const auto& damage : readChanges_) {
        // A band ending at row 120 takes in damage starting at up to row 184; from 185 on a new
        // band begins. The maximum matters because a later area may end above an earlier one.
        if (count > 0 && damage.top <= bands[count - 1].bottom + kBandGap) {
            bands[count - 1].bottom = std::max(bands[count - 1].bottom, damage.bottom);
        } else if (count == kMaxBands) {
            whole = true;
            break;
        } else {
            bands[count++] = {damage.top, damage.bottom};
        }
    }
    int covered = 0;
    for (std::size_t i = 0; i < count; ++i) covered += bands[i].bottom - bands[i].top;
    // Cleared even when all rows are read below, so that the conversion still follows
    // readChanges_. With no damage at all, no band exists, nothing is read and the image stands as
    // it is.
    readWhole_ = false;
    // One read of everything is cheaper than many bands; what changed is still only the damage.
    if (whole || covered * 100 >= area.height * kWholeReadPercent)
        return image_->read(connection_->root(), area.x, area.y, area.width, area.height, connection_->rootDepth());
    for (std::size_t i = 0; i < count; ++i) {
        if (!image_->readRows(connection_->root(), area.x, area.y, bands[i].top, bands[i].bottom - bands[i].top))
            return false;
    }
    return true;
}

// Brings one buffer up to date and notes for the others what they now lack. With buffers A and B
// taking turns, frame 1 fills A whole and frame 2 fills B whole, leaving A stale by the changes of
// frame 2; frame 3 then converts the changes of frames 2 and 3 into A.
bool X11CaptureStream::convertDamage(const std::shared_ptr<PixelBuffer>& buffer) {
    // Released buffers are dropped first. The weak pointers neither keep a buffer alive nor let a
    // new one at the same address pass for the old.
    std::erase_if(bufferDamage_, [](const BufferDamage& d) { return d.buffer.expired(); });
    auto record = std::find_if(bufferDamage_.begin(), bufferDamage_.end(),
                               [&](const BufferDamage& d) { return d.buffer.lock() == buffer; });
    const auto source = sourcePlanes();
    const auto target = PixelConverter::planes(*buffer);
    bool ok = true;
    // A buffer without a record has unknown content and is filled whole. The test for the end
    // comes before record is dereferenced.
    bool whole = readWhole_ || record == bufferDamage_.end() || record->whole;
    if (!whole) {
        // What this buffer missed since it was last filled, and what changed now; converted
        // whole when the rectangles (which may overlap) add up to most of the picture.
        for (const auto& area : readChanges_) addDamage(record->stale, area);
        std::int64_t pixels = 0;
        for (const auto& area : record->stale)
            pixels += static_cast<std::int64_t>(area.right - area.left) * (area.bottom - area.top);
        // At 1920 by 1080 the limit is 1,555,200 pixels; overlapping areas are counted twice,
        // which only brings the whole conversion sooner.
        whole = pixels * 100 >= static_cast<std::int64_t>(source.width) * source.height * kWholeReadPercent;
    }
    if (whole) {
        ok = target && converter_.convert(source, *target);
    } else {
        for (const auto& area : record->stale) {
            Bt709Converter::bgraToNv12Region(source.data[0], source.stride[0], source.width, source.height, area.left,
                                             area.top, area.right, area.bottom, target->data[0], target->stride[0],
                                             target->data[1], target->stride[1]);
        }
    }
    // The buffer just filled is in this loop too, but its record is reset at the end. One already
    // marked whole needs no list, as it will be converted entirely anyway.
    for (auto& other : bufferDamage_) {
        if (other.whole) continue;
        if (readWhole_) {
            other.whole = true;
            other.stale.clear();
        } else {
            for (const auto& area : readChanges_) addDamage(other.stale, area);
        }
    }
    if (record == bufferDamage_.end()) {
        // A buffer the pool does not keep is never seen again; the list stays small.
        if (bufferDamage_.size() >= 16) return ok;
        record = bufferDamage_.insert(bufferDamage_.end(), BufferDamage{buffer, {}, false});
    }
    record->stale.clear();
    // After a failed conversion the buffer's content is unknown, so its next use converts
    // everything.
    record->whole = !ok;
    return ok;
}

}  // namespace morlane
