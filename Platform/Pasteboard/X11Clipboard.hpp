#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Mutex.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"

namespace morlane {

// What serving our own contents may hold for requestors that take them in INCR steps.
struct X11ClipboardLimits {
    std::size_t maxSends = 64;                      // transfers under way at once
    std::size_t maxSendBytes = 16u << 20;           // bytes those transfers still have to hand out
    std::chrono::milliseconds sendIdleLimit{5000};  // a requestor silent this long is dropped
};

// The X11 CLIPBOARD selection on its own X connection and thread. XFixes owner-change events
// count the changes; TARGETS lists the types; large contents move in INCR steps both ways.
// Calls from any thread hop to the clipboard thread and wait for it there (never on the
// caller's own event loop). A read waits for the owner until its deadline and no longer, all
// INCR steps included; each read asks with its own property and server time, so a late answer
// to an earlier read is never taken for the answer to a later one.
class X11Clipboard final : public Pasteboard {
public:
    using Limits = X11ClipboardLimits;

    // Opens `display` (the DISPLAY variable when empty). available() is false when it fails.
    explicit X11Clipboard(const std::string& display = {}, Limits limits = {});
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    bool available() const { return state_ != nullptr; }

    std::int64_t changeCount() override;
    std::vector<std::string> types(Deadline deadline) override;
    std::optional<Bytes> data(const std::string& type, std::size_t limit, Deadline deadline) override;
    bool write(std::vector<PasteboardItem> items) override;

    // Contents above this size are served and expected in INCR steps of this size.
    static constexpr std::size_t incrementBytes = 65536;

    struct State;

private:
    // Runs `task` on the clipboard thread; an empty Result when the clipboard stops, or when
    // the thread has not answered by `deadline` (the task then finds its deadline passed).
    template <typename Result>
    Result call(std::function<Result(State&)> task, std::optional<Deadline> deadline = std::nullopt);
    void run();

    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace morlane
