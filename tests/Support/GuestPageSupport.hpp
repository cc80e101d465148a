#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ChromiumPageSupport.hpp"

namespace morlane::test {

// What Chromium itself reports of the guest page's connection (RTCPeerConnection.getStats and
// its transceivers), read without the page's help.
struct GuestPageStats {
    std::string iceState;  // the last peer connection's iceConnectionState
    std::int64_t framesDecoded = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    double framesPerSecond = 0;
    int audioInbound = 0;  // inbound audio streams
    int dataChannels = 0;  // data channels the computer opened
    // One "kind direction" text per transceiver, e.g. "video recvonly".
    std::vector<std::string> transceivers;
};

// The guest page that an invite link opens, in headless Chromium: its own shown state and
// fingerprint, and what the browser reports of the video.
class GuestPage {
public:
    // `trustedCertificate`: the relay's certificate when it serves the page over https.
    GuestPage(const std::string& link, const std::filesystem::path& folder, const std::filesystem::path& trustedCertificate = {});

    bool ready() const { return page_.ready(); }
    // The text of #fingerprint and of #state.
    std::string fingerprint();
    std::string state();
    // Waits until #state reads `expected` (or starts with it, for "error").
    bool waitForState(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // None before the page made its peer connection.
    std::optional<GuestPageStats> stats();
    // The mean red, green and blue (0-255) of the video's current picture drawn to a canvas;
    // none while no picture has arrived.
    std::optional<std::array<double, 3>> colourMean();

    ChromiumPage& page() { return page_; }

private:
    ChromiumPage page_;
};

}  // namespace morlane::test
