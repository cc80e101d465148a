#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"
#include "RemoteShared/Session/PrivacyCurtainState.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"

namespace morlane {

// The short fixed texts the host shows and logs for its own values: the curtain's status line,
// a capture error's code, the stream line of the diagnostics report and a display's name.
struct HostDiagnosticTexts {
    // The away phase for the event log; a lock phase names why it was asked for, when known.
    static std::string awayPhaseDescription(HostAwayMode::Phase phase, const std::optional<std::string>& reason = {});
    // None while the curtain is off or pending.
    static std::optional<std::string> curtainStatus(PrivacyCurtainState state, std::int64_t displays);
    // "not capturing", "X11 " and the capture error's kind, or "other".
    static std::string captureErrorCode(const std::exception& error);
    // The parts present, joined by " · ", ending with the H.264 decoder probe's state (none:
    // not probed yet).
    static std::string streamDescription(const StreamStatsReport& report,
                                         const std::optional<NativeCodecCapability::Outcome>& decoderProbe);
    // The display's monitor name, else "Display " and the ID.
    static std::string displayName(std::uint32_t id, const std::vector<HostDisplay>& displays);
};

}  // namespace morlane
