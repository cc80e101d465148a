#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureStream.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "Platform/Capture/X11ShmImage.hpp"
#include "Platform/Capture/X11WindowCompositor.hpp"
#include "Platform/Video/PixelConverter.hpp"

namespace morlane {

// Captures a monitor, a window or an application's windows of an X display. Opens its own
// connection at start and keeps it on the thread that polls it (the capture queue).
// Reads: MIT-SHM of the monitor (or crop) rectangle; window scopes from XComposite pixmaps.
// New versus idle frames: XDamage (and the cursor's image serial and position when it is drawn).
// Output: the configured size and format through the BT.709 converter (libswscale when scaling).
// A display scope at its own size in NV12 reads and converts only what changed: the damaged rows
// are read into the shared-memory image, which always holds the whole picture, and each output
// buffer gets the damage of every frame since it was last filled converted into it.
class X11CaptureStream final : public CaptureStream {
public:
    X11CaptureStream(std::string displayName, CaptureSource source);
    ~X11CaptureStream() override;

    bool start(const CaptureStreamConfiguration& configuration, std::string& error) override;
    bool update(const CaptureStreamConfiguration& configuration) override;
    CaptureSample poll() override;
    bool isCapturing() const override;
    void stop() override;
    // The display scope rebuilds the area of each excluded window (or of the frame holding it)
    // from the other windows' own contents over black; other scopes never show foreign windows.
    // False without the Composite extension, or when exclusion is switched off.
    bool excludeWindows(const std::set<std::uint32_t>& windows) override;
    // Wakes when the X connection has input (damage, the cursor's shape, windows' changes)
    // while the stream waits between polls; each poll re-arms it.
    void setChangeWake(std::function<void()> wake) override { wake_ = std::move(wake); }

    // For tests and tools: behave as if the server could not leave windows out.
    void setExclusionSupported(bool supported) { exclusionSupported_ = supported; }

private:
    struct Damage;
    CaptureSample pollSource();
    // A rectangle [left, right) x [top, bottom) of the read area.
    struct Area {
        int left = 0, top = 0, right = 0, bottom = 0;
        bool empty() const { return right <= left || bottom <= top; }
    };
    // The damage an output buffer misses: that of every frame since it was last filled.
    struct BufferDamage {
        std::weak_ptr<PixelBuffer> buffer;
        std::vector<Area> stale;
        bool whole = false;
    };
    struct ReadArea {
        int x = 0, y = 0, width = 0, height = 0;
    };
    ReadArea displayReadArea() const;
    void addDamage(std::vector<Area>& areas, Area area) const;
    bool readDisplayBands(const ReadArea& area);
    bool convertDamage(const std::shared_ptr<PixelBuffer>& buffer);
    bool changedSinceLastPoll();
    bool readSource();
    void drawCursor(std::uint8_t* pixels, int stride, int width, int height, int originX, int originY);
    void refreshApplicationWindows(bool force);
    void patchExcludedWindows(int x, int y, int width, int height);
    void trackDamage(const std::vector<std::uint32_t>& windows);
    PixelConverter::Planes sourcePlanes() const;

    const std::string displayName_;
    const CaptureSource source_;
    CaptureStreamConfiguration configuration_;
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<X11ShmImage> image_;
    std::unique_ptr<X11WindowCompositor> compositor_;
    std::unique_ptr<Damage> damage_;
    std::shared_ptr<PixelBuffer> canvas_;  // application scope
    std::vector<X11Window> windows_;       // application scope, bottom to top
    X11Window window_;                     // window scope
    const X11ShmImage* windowImage_ = nullptr;  // its last read
    int pollsSinceWindowList_ = 0;
    PixelConverter converter_;
    PixelBufferPool pool_;
    // The change watch: a thread that waits for the connection's input while armed and then
    // calls wake_ once; it never reads the connection (Xlib stays on the polling thread).
    void startWatch();
    void stopWatch();
    void armWatch();
    std::function<void()> wake_;
    std::thread watch_;
    int watchControl_ = -1;  // eventfd: re-armed or stopping
    std::atomic<bool> watchArmed_{false};
    std::atomic<bool> watchStopping_{false};
    std::atomic<std::int64_t> wokeUs_{0};  // frame tracing: when the watch last woke
    bool forceRead_ = true;
    bool lastReadOk_ = false;
    bool started_ = false;
    bool exclusionSupported_ = true;
    std::set<std::uint32_t> excluded_;
    std::vector<X11Window> stack_;  // display scope with exclusions: the root's children at the last read
    std::vector<X11Window> shown_;  // ... of them, those painted back, bottom to top
    std::vector<X11Window> covers_; // ... and those left out (or holding a window left out)
    // Display scope: the damage reported since the last read (read-area coordinates), what the
    // last read changed in the image, and where the cursor is blended into the image.
    std::vector<Area> polledDamage_;
    std::vector<Area> readChanges_;
    bool readWhole_ = true;
    ReadArea lastRead_;
    Area cursorDrawn_;
    std::vector<BufferDamage> bufferDamage_;
    bool stackStale_ = true;        // the root's children changed since they were listed
    // Frame tracing: when the change to be read next was first seen, and the server's stamp on it.
    std::int64_t damageSeenUs_ = 0;
    std::uint32_t damageServerMs_ = 0;
    // The cursor as last drawn.
    unsigned long cursorSerial_ = 0;
    int cursorX_ = -1;
    int cursorY_ = -1;
    std::vector<std::uint32_t> cursorPixels_;
    int cursorWidth_ = 0;
    int cursorHeight_ = 0;
    int cursorHotX_ = 0;
    int cursorHotY_ = 0;
};

}  // namespace morlane
