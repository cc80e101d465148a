#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morlane {

// The options of the desktop application's command line.
struct HostAppOptions {
    // Started by the login item (the autostart entry's Exec line carries it).
    bool autostart = false;
    // Started again by the watchdog helper after a hang or crash.
    bool recovered = false;
    // Started by the watchdog helper after repeated failures: automatic recovery stays off.
    bool safeMode = false;
    // For development against a private relay: this run's service address and the extra
    // certificate authority its signalling trusts. Nothing of either is stored.
    std::optional<std::string> serviceURL;
    std::optional<std::string> caFile;
    // The private browser service's host link for this run (default ws://127.0.0.1:8788/host);
    // only a loopback ws:// address.
    std::optional<std::string> browserService;
    bool version = false;
    bool help = false;

    // The options of `arguments` (without the program name), or nullopt with `error` set.
    static std::optional<HostAppOptions> parse(const std::vector<std::string>& arguments, std::string& error);

    static const char* usage();
};

}  // namespace morlane
