#pragma once

// What the big-text end-to-end tests share, for the development host and the application alike:
// the dummy Xorg's desktop of two monitors with the double-density steps of the left one, xrandr
// as the referee for the mode it shows, the phone's scale request, and the xwd check that the
// curtain keeps the monitors dark.

#include <chrono>
#include <cstdint>
#include <string>

#include "Support/DummyXorgSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {

// DUMMY0 at 3024 × 1964 (primary) with the modes of its steps (2704, 2294 and 2048 wide), and
// DUMMY1 at 1920 × 1080 to its right; whether xrandr took it all.
bool arrangeBigTextDesktop(const testing::DummyXServer& server);
// Asks the desktop's applications to draw at 2× (Xft.dpi 192), as a client that connects from now
// on reads it; whether xrdb took it.
bool doubleDensity(const testing::PrivateXServer& server);

// The mode DUMMY0 shows now, as xrandr prints it ("3024x1964+0+0").
std::string leftShape(const testing::PrivateXServer& server);
// Waits up to `limit` until DUMMY0 shows `expected`; the shape it shows at the end.
std::string waitForLeftShape(const testing::PrivateXServer& server, const std::string& expected, std::chrono::milliseconds limit);

// The phone's request for the step that looks `width` points wide on `display` (0 restores), its
// request id 32 times `id`.
std::string scaleRequest(std::uint32_t display, int width, char id);

// Grabs the whole screen with xwd into `grab` and reads each monitor that xrandr lists with
// tests/tools/phone/data/dark_screen.py: "dark" when no pixel away from the middle rows (the
// `band` rows either side of a monitor's middle, where a cover writes its words) is bright and
// at most `brightPercent` % of the whole screen's pixels (every monitor's together) are; else what it found (and the grab is
// kept as evidence).
std::string darkMonitors(const testing::PrivateXServer& server, const std::string& grab, int band, double brightPercent);

}  // namespace morlane::testsupport
