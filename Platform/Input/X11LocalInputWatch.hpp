#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Foundation/Executor.hpp"
#include "Platform/Input/OwnPostLedger.hpp"

namespace morlane {

// Notices that somebody uses this computer's own keyboard, pointer or touch screen: one XInput2
// raw selection on the root window (key presses, button presses with the wheel's buttons, motion
// and touch starts; no releases), read on its own connection and thread. Raw events reach us
// whichever window has focus, our own included. An event of a real device always counts; one of
// the server's XTEST devices counts unless the own-post ledger says this process posted it, so
// the phone's remote input never counts while other synthetic input does.
//
// `onLocalInput` runs on `main`, with at most one hop pending; a hop of an earlier start never
// fires after a stop or a restart. Start, stop and destroy on `main`'s thread.
class X11LocalInputWatch {
public:
    X11LocalInputWatch(std::string displayName, std::shared_ptr<OwnPostLedger> ledger, Executor& main);
    ~X11LocalInputWatch();
    X11LocalInputWatch(const X11LocalInputWatch&) = delete;
    X11LocalInputWatch& operator=(const X11LocalInputWatch&) = delete;

    // False with a reason when the display or XInput 2 is not there; nothing runs then. Does
    // nothing while running.
    bool start(std::function<void()> onLocalInput, std::string& error);
    void stop();
    bool isRunning() const { return thread_.joinable(); }

    // Events that counted since the watch was made (read from any thread; for diagnostics).
    std::uint64_t counted() const { return shared_->counted.load(); }

private:
    struct Shared {
        std::atomic<bool> hopPending{false};
        std::atomic<std::uint64_t> counted{0};
        std::uint64_t generation = 0;  // main thread only
        std::function<void()> onLocalInput;
    };
    void run(void* display, int opcode, std::uint64_t generation);
    void counts(std::uint64_t generation);

    const std::string displayName_;
    std::shared_ptr<OwnPostLedger> ledger_;
    OwnPostLedger::Watcher watcher_;
    Executor& main_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
    int wake_[2] = {-1, -1};
    int xtestPointer_ = -1;
    int xtestKeyboard_ = -1;
};

}  // namespace morlane
