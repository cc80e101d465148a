#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "RemoteHost/BigText/OwnChangeRecognizer.hpp"

namespace morlane {

// One top-level client window (its X window id).
using WindowRef = std::uint32_t;
using WindowFrames = std::map<WindowRef, ScreenRect>;

// The window manager's view of client windows, in global points. Called on the keeper's queue only.
class WindowAccess {
public:
    virtual ~WindowAccess() = default;
    // The standard windows of these processes whose centre lies in `within`, process by process in
    // list order, each application's windows in the window manager's order.
    virtual std::vector<WindowRef> standardWindows(const ScreenRect& within, const std::vector<int>& pids) = 0;
    // The window's frame, decorations included; none when it cannot be read.
    virtual std::optional<ScreenRect> frame(WindowRef window) = 0;
    // Sets the frame, size first and then position; false when either was refused.
    virtual bool setFrame(WindowRef window, const ScreenRect& frame) = 0;
};

namespace WindowRestorePlan {

// Origin and size each within 2 points (2 counts as close).
bool close(const ScreenRect& a, const ScreenRect& b);
// The windows to put back, largest `before` frame first: those still where big text's last change
// left them and no longer where they were before it.
std::vector<std::pair<WindowRef, ScreenRect>> moves(const WindowFrames& before, const WindowFrames& after,
                                                    const WindowFrames& now);

}  // namespace WindowRestorePlan

// What the controller needs of the keeper. Each asynchronous operation runs its window work on
// the keeper's queue and then calls `done` on the main executor.
class BigTextWindowKeeping {
public:
    virtual ~BigTextWindowKeeping() = default;
    // Records the frames of the standard windows on a display about to change for the first time.
    virtual void snapshot(const ScreenRect& within, const std::vector<int>& pids, std::function<void()> done) = 0;
    // Before a further change: forgets windows the user has moved since the last change.
    virtual void prepareStep(std::function<void()> done) = 0;
    // After a change completed: records where the windows are now.
    virtual void recordSettled(std::function<void()> done) = 0;
    // After the normal mode is back: moves the windows back and gives how many moved.
    virtual void restore(std::function<void(int)> done) = 0;
    // Forgets everything at once; work already queued has no effect.
    virtual void discard() = 0;
};

class BigTextWindowKeeper final : public BigTextWindowKeeping {
public:
    // `queue` runs the window work (serial), `main` receives the completions.
    BigTextWindowKeeper(WindowAccess& access, Executor& queue, Executor& main);

    void snapshot(const ScreenRect& within, const std::vector<int>& pids, std::function<void()> done) override;
    void prepareStep(std::function<void()> done) override;
    void recordSettled(std::function<void()> done) override;
    void restore(std::function<void(int)> done) override;
    void discard() override;

    WindowFrames before() const;
    WindowFrames after() const;

private:
    WindowFrames framesOf(const std::vector<WindowRef>& windows);
    void finish(std::function<void()> done);

    WindowAccess& access_;
    Executor& queue_;
    Executor& main_;
    mutable Mutex lock_;
    WindowFrames before_ MORLANE_GUARDED_BY(lock_);
    WindowFrames after_ MORLANE_GUARDED_BY(lock_);
    std::uint64_t generation_ MORLANE_GUARDED_BY(lock_) = 0;
};

}  // namespace morlane
