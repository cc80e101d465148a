/*
 * Turns host values into the short texts used for status, logs and diagnostics. The functions keep
 * no state and work from their arguments alone; the helpers at the top format numbers, codec names
 * and error kinds for the public functions below. Absent values are either left out or replaced by
 * a fixed wording.
 */
#include "RemoteHost/Model/HostDiagnosticTexts.hpp"

#include <charconv>
#include <cmath>

#include "RemoteHost/Capture/CaptureError.hpp"

namespace morlane {

namespace {

const char* kindWord(CaptureError::Kind kind) {
    switch (kind) {
    case CaptureError::Kind::targetUnavailable: return "targetUnavailable";
    case CaptureError::Kind::notCapturing: return "notCapturing";
    case CaptureError::Kind::invalidSource: return "invalidSource";
    case CaptureError::Kind::streamFailed: return "streamFailed";
    case CaptureError::Kind::serverGone: return "serverGone";
    case CaptureError::Kind::cancelled: return "cancelled";
    }
    return "unknown";
}

// The shortest decimal text that reads back to the same value, with at least one digit after
// the point.
std::string shortest(double value) {
    // The shortest form of a double fits well within 64 characters, so the result's error code is
    // not checked.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // 5 becomes "5.0" and 12.25 stays as it is. The "e" leaves exponent forms such as "1e+20"
    // alone, and the "n" does the same for "inf" and "nan".
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the last two of six characters as a hexadecimal level in tenths: "42e01f" ends in 1f,
// which is 31, giving "level 3.1". Text of another length, or without hex digits there, comes back
// unchanged.
std::string profileLevel(const std::string& text) {
    if (text.size() != 6) return text;
    const int high = hexDigit(text[4]);
    const int low = hexDigit(text[5]);
    if (high < 0 || low < 0) return text;
    const int byte = high * 16 + low;
    return "level " + std::to_string(byte / 10) + "." + std::to_string(byte % 10);
}

std::string withoutVideoPrefix(std::string codec) {
    // Removes every occurrence, not just a leading one; 6 is the length of "video/". Each pass
    // shortens the text, so the loop ends.
    for (auto at = codec.find("video/"); at != std::string::npos; at = codec.find("video/")) codec.erase(at, 6);
    return codec;
}

}  // namespace

std::string HostDiagnosticTexts::awayPhaseDescription(HostAwayMode::Phase phase, const std::optional<std::string>& reason) {
    using Phase = HostAwayMode::Phase;
    // Built for every phase but used only by the two lock phases; a reason "idle" gives "locking
    // (idle)", and no reason adds nothing.
    const std::string why = reason ? " (" + *reason + ")" : "";
    switch (phase) {
    case Phase::off: return "off";
    case Phase::armedPresent: return "armed";
    case Phase::armedCovered: return "covered";
    case Phase::locking: return "locking" + why;
    case Phase::lockFailed: return "lock not confirmed" + why + "; cover kept";
    }
    return "off";
}

std::optional<std::string> HostDiagnosticTexts::curtainStatus(PrivacyCurtainState state, std::int64_t displays) {
    switch (state) {
    case PrivacyCurtainState::off:
    case PrivacyCurtainState::pending: return std::nullopt;
    case PrivacyCurtainState::up:
        // Only a count of exactly 1 gets the singular wording; 2 gives "Covering 2 displays".
        return "Covering " + (displays == 1 ? std::string("your display") : std::to_string(displays) + " displays") +
               ". Your phone still sees the desktop.";
    case PrivacyCurtainState::liftedLocally: return "Lifted at this computer for the current session.";
    case PrivacyCurtainState::unavailable: return "Needs Accessibility, so Esc can always lift it.";
    case PrivacyCurtainState::failed:
        return "Couldn’t confirm the phone’s picture stayed clear, so the screen stayed visible.";
    }
    return std::nullopt;
}

std::string HostDiagnosticTexts::captureErrorCode(const std::exception& error) {
    // The pointer form of the cast yields null for other exception types instead of throwing,
    // which leads to "other".
    const auto* capture = dynamic_cast<const CaptureError*>(&error);
    if (!capture) return "other";
    // This kind has its own wording without the X11 prefix, while streamFailed, for example,
    // becomes "X11 streamFailed".
    if (capture->kind == CaptureError::Kind::notCapturing) return "not capturing";
    return std::string("X11 ") + kindWord(capture->kind);
}

std::string HostDiagnosticTexts::streamDescription(const StreamStatsReport& report,
                                                   const std::optional<NativeCodecCapability::Outcome>& decoderProbe) {
    std::vector<std::string> parts;
    if (report.sentWidth && report.sentHeight && *report.sentWidth >= 1) {
        parts.push_back(std::to_string(*report.sentWidth) + "×" + std::to_string(*report.sentHeight));
    }
    if (report.codec) {
        std::string codec = withoutVideoPrefix(*report.codec);
        if (report.h264ProfileLevel) codec += " " + profileLevel(*report.h264ProfileLevel);
        parts.push_back(codec);
    }
    if (report.encoderImplementation) {
        parts.push_back(*report.encoderImplementation + (report.powerEfficientEncoder.value_or(false) ? " (hardware)" : ""));
    }
    // Rounds to the nearest whole number, so 59.94 is shown as "60 fps".
    if (report.encodedFPS) parts.push_back(std::to_string(static_cast<long long>(std::llround(*report.encodedFPS))) + " fps");
    if (report.encodeLatencyMs) parts.push_back("encode latency " + shortest(*report.encodeLatencyMs) + " ms");
    // Added unconditionally, so the line has content even when the report is empty.
    parts.push_back("decoder probe: " + (decoderProbe ? decoderProbe->description() : std::string("not probed yet")));
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " · ") + part;
    return out;
}

std::string HostDiagnosticTexts::displayName(std::uint32_t id, const std::vector<HostDisplay>& displays) {
    for (const auto& display : displays) {
        // A matching display with an empty name is passed over, so ID 3 without a name ends as
        // "Display 3".
        if (display.id == id && !display.name.empty()) return display.name;
    }
    return "Display " + std::to_string(id);
}

}  // namespace morlane
