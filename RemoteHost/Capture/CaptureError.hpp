#pragma once

#include <stdexcept>
#include <string>

namespace morlane {

// Why a capture could not start or stopped.
struct CaptureError : std::runtime_error {
    enum class Kind {
        targetUnavailable,  // the shared application or window is gone, or the scope lease ran out
        notCapturing,       // the stream stopped confirming that it captures
        invalidSource,      // no valid output size for the source
        streamFailed,       // the stream could not start or failed while running
        serverGone,         // the display server went away
        cancelled,          // a newer start or a stop won
    };
    CaptureError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
    Kind kind;
};

// How the owner words a stop: the system ended capture, or something failed.
enum class CaptureStopReason { systemStopped, unexpectedFailure };

inline CaptureStopReason classify(const CaptureError& error) {
    switch (error.kind) {
    case CaptureError::Kind::notCapturing:
    case CaptureError::Kind::serverGone: return CaptureStopReason::systemStopped;
    default: return CaptureStopReason::unexpectedFailure;
    }
}

}  // namespace morlane
