#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Support/NamespaceLabSupport.hpp"

namespace morlane::test {

// A PulseAudio server of one test: a null sink named `sinkName` (the default sink), a socket in
// a temporary folder, off the session bus (found also through the display), where another
// server may hold PulseAudio's name. PULSE_SERVER points at it while the object lives (and is
// inherited by the commands the test starts).
class PrivatePulse {
public:
    explicit PrivatePulse(const std::string& sinkName = "morlane_probe");
    ~PrivatePulse();
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool ready() const;
    // Stops the server at once (SIGKILL), as a crash or a logout would.
    void stop();
    // How many recording streams the server has (pactl), or -1 when it cannot be asked.
    int recordingStreams() const;

    // Whether pulseaudio, paplay, pactl and sox are installed.
    static bool available();

private:
    std::filesystem::path home_;
    std::string socket_;
    std::unique_ptr<ChildProcess> server_;
    std::optional<std::string> previous_;
};

}  // namespace morlane::test
