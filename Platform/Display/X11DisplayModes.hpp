#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// One RandR mode line.
struct RandrMode {
    std::uint64_t id = 0;  // the mode's XID
    int width = 0;         // pixels
    int height = 0;
    double refreshHz = 0;  // dot clock / (hTotal × vTotal), doubled when interlaced, halved when doubly scanned
    bool interlaced = false;
    bool doubleScan = false;
    bool operator==(const RandrMode&) const = default;
};

struct RandrCrtc {
    std::uint64_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint64_t mode = 0;  // 0: switched off
    int rotation = 1;
    std::vector<std::uint64_t> outputs;
    // Turned a quarter (90° or 270°): its modes lie on the screen with width and height swapped.
    bool swapsAxes() const { return (rotation & (2 | 8)) != 0; }  // RR_Rotate_90 | RR_Rotate_270
    bool operator==(const RandrCrtc&) const = default;
};

struct RandrOutput {
    std::uint64_t id = 0;
    std::string name;
    bool connected = false;
    std::uint64_t crtc = 0;
    std::vector<std::uint64_t> modes;  // listed modes, preferred first
    bool operator==(const RandrOutput&) const = default;
};

// A RandR 1.5 monitor: the display as the rest of the host names it (its name's atom).
struct RandrMonitor {
    std::uint32_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    std::vector<std::uint64_t> outputs;
    bool operator==(const RandrMonitor&) const = default;
};

// The screen's RandR configuration as the server holds it now.
struct RandrScreen {
    int width = 0;
    int height = 0;
    std::vector<RandrMode> modes;
    std::vector<RandrCrtc> crtcs;
    std::vector<RandrOutput> outputs;
    std::vector<RandrMonitor> monitors;

    const RandrMode* mode(std::uint64_t id) const;
    const RandrCrtc* crtc(std::uint64_t id) const;
    const RandrOutput* output(std::uint64_t id) const;
    const RandrMonitor* monitor(std::uint32_t id) const;
    // A monitor's one output and its CRTC; none for a monitor spanning several outputs or none,
    // or whose output is switched off.
    const RandrOutput* outputOf(std::uint32_t monitor) const;
    const RandrCrtc* crtcOf(std::uint32_t monitor) const;
    bool operator==(const RandrScreen&) const = default;
};

// What a mode switch came to: 0 when applied, else the X error code (or 1001 for a mode the
// display does not list).
struct RandrApplyResult {
    static constexpr int unlistedMode = 1001;
    int error = 0;
    bool applied() const { return error == 0; }
};

namespace X11DisplayModes {

// Reads the configuration with XRRGetScreenResourcesCurrent (never the probing call, which is slow
// and may blank screens). Empty without RandR 1.5.
RandrScreen read(X11Connection& connection);

// Switches a monitor's one output to a mode, as one configuration under a server grab: grows the
// screen if needed, sets the CRTC, shifts CRTCs lying wholly right of or below it by the change in
// size, then shrinks the screen to the bounding box. A failure undoes what was done.
RandrApplyResult apply(X11Connection& connection, std::uint32_t monitor, std::uint64_t mode);

// Where each CRTC goes when `changed` becomes `width` × `height` pixels: the changed one keeps its
// corner, the ones wholly right of or below it move by the change in size. Pure; the screen
// size needed is the bounding box of the result.
std::vector<RandrCrtc> rearranged(const std::vector<RandrCrtc>& crtcs, std::uint64_t changed, std::uint64_t mode,
                                  int width, int height);

}  // namespace X11DisplayModes

}  // namespace morlane
