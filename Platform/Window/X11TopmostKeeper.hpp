#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace morlane {

// Keeps chosen windows above every other window of the screen. Runs its own connection on its
// own thread: it watches the root window's children (maps, restacks, circulations, reparenting)
// and raises the chosen windows again whenever another viewable window lies above one of them.
// Windows that are not mapped are left alone until they are. When it has had to raise them
// 20 times within 2 s and they are covered once more, something keeps putting itself on top
// (no person at the machine restacks windows that fast, and a menu or a notification is raised
// over once): it stops raising and calls `onLost` once, on its thread.
// Create, start, stop and destroy on one thread.
class X11TopmostKeeper {
public:
    explicit X11TopmostKeeper(std::string displayName);
    ~X11TopmostKeeper();
    X11TopmostKeeper(const X11TopmostKeeper&) = delete;
    X11TopmostKeeper& operator=(const X11TopmostKeeper&) = delete;

    // Starts keeping `windows` on top, replacing any earlier set. With `fill` (0xRRGGBB) each
    // window gets it as its background, so the server itself paints what a raise uncovers
    // before the window's owner redraws it. False with a reason when the display is not there.
    bool start(std::set<std::uint32_t> windows, std::optional<std::uint32_t> fill, std::function<void()> onLost,
               std::string& error);
    void stop();

private:
    void run(void* connection);

    const std::string displayName_;
    std::set<std::uint32_t> windows_;
    std::function<void()> onLost_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
};

}  // namespace morlane
