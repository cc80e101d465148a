#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Input/OwnPostLedger.hpp"

namespace morlane {

// A key press at the machine as the X server saw it, before any client could swallow it.
struct X11KeyPress {
    std::uint32_t keycode = 0;
    bool escape = false;
    double timestamp = 0;   // seconds on the server's clock
    bool isRepeat = false;  // pressed again while held
    bool injected = false;  // a press this process posted itself (claimed from the ledger)
};

// Watches every key press of the display through XInput2 raw events on the root window. Runs
// its own connection on its own thread and calls `onPress` there; nothing is grabbed or
// swallowed. Create and destroy on one thread.
class X11LocalKeyMonitor {
public:
    X11LocalKeyMonitor(std::string displayName, std::shared_ptr<OwnPostLedger> ledger);
    ~X11LocalKeyMonitor();
    X11LocalKeyMonitor(const X11LocalKeyMonitor&) = delete;
    X11LocalKeyMonitor& operator=(const X11LocalKeyMonitor&) = delete;

    // False with a reason when the display or XInput 2 is not there.
    bool start(std::function<void(const X11KeyPress&)> onPress, std::string& error);
    void stop();

private:
    void run(void* display, int opcode, std::uint32_t escapeKeycode);

    const std::string displayName_;
    std::shared_ptr<OwnPostLedger> ledger_;
    OwnPostLedger::Watcher watcher_;
    std::function<void(const X11KeyPress&)> onPress_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
};

}  // namespace morlane
