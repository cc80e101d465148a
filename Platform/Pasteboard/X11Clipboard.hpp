#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Mutex.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"

namespace morlane {

// The X11 CLIPBOARD selection on its own X connection and thread. XFixes owner-change events
// count the changes; TARGETS lists the types; large contents move in INCR steps both ways.
// Calls from any thread hop to the clipboard thread and wait for it there (never on the
// caller's own event loop); a read waits at most `timeout` for each answer of the owner.
class X11Clipboard final : public Pasteboard {
public:
    // Opens `display` (the DISPLAY variable when empty). available() is false when it fails.
    explicit X11Clipboard(const std::string& display = {},
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    bool available() const { return state_ != nullptr; }

    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<Bytes> data(const std::string& type, std::size_t limit) override;
    bool write(std::vector<PasteboardItem> items) override;

    // Contents above this size are served and expected in INCR steps of this size.
    static constexpr std::size_t incrementBytes = 65536;

    struct State;

private:
    template <typename Result>
    Result call(std::function<Result(State&)> task, Result fallback);
    void run();

    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace morlane
