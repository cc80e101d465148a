#pragma once

#include <memory>
#include <string>

#include "Foundation/SerialQueue.hpp"

namespace morlane {

// One event sound of the desktop's sound theme (the freedesktop sound naming: "service-login",
// "bell", ...), played through libcanberra on a worker thread of its own: play() returns at
// once, and the sound server connection is opened there on first use. A failure (no sound
// server, no such sound in the theme) is logged and otherwise silent.
class DesktopEventSound {
public:
    DesktopEventSound(std::string eventID, std::string description);
    ~DesktopEventSound();
    DesktopEventSound(const DesktopEventSound&) = delete;
    DesktopEventSound& operator=(const DesktopEventSound&) = delete;

    void play();

private:
    struct State;
    std::shared_ptr<State> state_;
    SerialQueue queue_{"morlane.sound"};
};

}  // namespace morlane
