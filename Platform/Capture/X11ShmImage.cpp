/*
 * Copies the pixels of an X drawable into a shared memory segment that the server writes directly,
 * so the image data does not travel over the connection. read fits the buffer to the requested
 * size through reshape and fills it; readRows refreshes a band of the image already shaped, so it
 * needs an earlier read. A segment is kept while it is large enough and replaced when a larger one
 * is needed.
 */
#include "Platform/Capture/X11ShmImage.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace morlane {

X11ShmImage::~X11ShmImage() { release(); }

void X11ShmImage::release() {
    Display* display = connection_.display();
    auto* info = static_cast<XShmSegmentInfo*>(segment_);
    auto* image = static_cast<XImage*>(image_);
    if (info) {
        // With a live server, the detach is sent and waited for before the memory is unmapped
        // here. On a broken connection only the local side is cleaned up.
        if (!connection_.broken()) {
            XShmDetach(display, info);
            XSync(display, False);
        }
        shmdt(info->shmaddr);
        delete info;
    }
    if (image) {
        // The pixels belong to the segment, not to the image, so the pointer is cleared before
        // XDestroyImage, which normally frees the data too.
        image->data = nullptr;
        XDestroyImage(image);
    }
    segment_ = nullptr;
    image_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
    width_ = height_ = depth_ = stride_ = 0;
}

bool X11ShmImage::reshape(int width, int height, int depth) {
    // The check of image_ matters: if creating an image fails further down, the old sizes remain
    // but there is no image to reuse.
    if (width == width_ && height == height_ && depth == depth_ && image_) return true;
    Display* display = connection_.display();
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    if (depth == 32) {
        XVisualInfo match;
        if (XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &match)) visual = match.visual;
    }
    const std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    auto* info = static_cast<XShmSegmentInfo*>(segment_);
    // After 800 by 600, which takes 1920000 bytes, a 640 by 480 image fits the same segment with
    // 1228800, while 1024 by 768 needs 3145728 and gets a new one.
    if (!info || needed > capacity_) {
        release();
        info = new XShmSegmentInfo{};
        info->shmid = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
        if (info->shmid < 0) {
            delete info;
            return false;
        }
        info->shmaddr = static_cast<char*>(shmat(info->shmid, nullptr, 0));
        // Marked for removal at once: the segment disappears with the last detach, even on a crash.
        shmctl(info->shmid, IPC_RMID, nullptr);
        if (info->shmaddr == reinterpret_cast<char*>(-1)) {
            delete info;
            return false;
        }
        info->readOnly = False;
        // XShmAttach only queues the request. A refusal, for instance from a server on another
        // machine, arrives later as a protocol error, so syncFailed has to wait for it.
        if (!XShmAttach(display, info) || connection_.syncFailed()) {
            shmdt(info->shmaddr);
            delete info;
            return false;
        }
        segment_ = info;
        capacity_ = needed;
        data_ = reinterpret_cast<std::uint8_t*>(info->shmaddr);
    }
    if (auto* old = static_cast<XImage*>(image_)) {
        old->data = nullptr;
        XDestroyImage(old);
        image_ = nullptr;
    }
    XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, info,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    // The segment was sized for four bytes per pixel, so any other layout is refused.
    if (!image || image->bits_per_pixel != 32) {
        if (image) XDestroyImage(image);
        return false;
    }
    image->data = info->shmaddr;
    image_ = image;
    width_ = width;
    height_ = height;
    depth_ = depth;
    stride_ = image->bytes_per_line;
    return true;
}

bool X11ShmImage::read(unsigned long drawable, int x, int y, int width, int height, int depth) {
    if (width < 1 || height < 1 || connection_.broken()) return false;
    if (!reshape(width, height, depth)) return false;
    // A round trip: a failed read (BadDrawable, BadMatch) answers 0 here.
    return XShmGetImage(connection_.display(), drawable, static_cast<XImage*>(image_), x, y, AllPlanes) != 0;
}

bool X11ShmImage::readRows(unsigned long drawable, int x, int y, int top, int rows) {
    auto* image = static_cast<XImage*>(image_);
    if (!image || top < 0 || rows < 1 || top + rows > height_ || connection_.broken()) return false;
    // The server writes at the image's offset in the segment, one row per stride: the same header
    // pointed at the band's first row and cut to its height reads the band into its place.
    char* const data = image->data;
    const int height = image->height;
    // With a stride of 7680 and top 100, the data pointer moves 768000 bytes into the segment.
    // Both fields are put back whether or not the read succeeds, since later reads use the same
    // header.
    image->data = data + static_cast<std::ptrdiff_t>(top) * stride_;
    image->height = rows;
    const Status ok = XShmGetImage(connection_.display(), drawable, image, x, y + top, AllPlanes);
    image->data = data;
    image->height = height;
    return ok != 0;
}

}  // namespace morlane
