#pragma once

#include <cstdint>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// A shared-memory image that the X server writes into (MIT-SHM): reads of a drawable's
// rectangle without a copy through the socket. The segment grows when needed and is reused.
// Lives on its connection's thread.
class X11ShmImage {
public:
    explicit X11ShmImage(X11Connection& connection) : connection_(connection) {}
    ~X11ShmImage();
    X11ShmImage(const X11ShmImage&) = delete;
    X11ShmImage& operator=(const X11ShmImage&) = delete;

    // Reads width × height pixels of `drawable` at (x, y) (a window, the root or a pixmap of the
    // given depth). False when the read failed (the drawable is gone or too small).
    bool read(unsigned long drawable, int x, int y, int width, int height, int depth);
    // Reads again only rows [top, top + rows) of the last read's rectangle (same drawable,
    // origin and shape), in place; the other rows keep what they hold.
    bool readRows(unsigned long drawable, int x, int y, int top, int rows);

    // The last read, 4 bytes a pixel (B, G, R, X).
    std::uint8_t* data() const { return data_; }
    int stride() const { return stride_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    bool reshape(int width, int height, int depth);
    void release();

    X11Connection& connection_;
    void* image_ = nullptr;  // XImage
    void* segment_ = nullptr;  // XShmSegmentInfo
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    int width_ = 0;
    int height_ = 0;
    int depth_ = 0;
    int stride_ = 0;
};

}  // namespace morlane
