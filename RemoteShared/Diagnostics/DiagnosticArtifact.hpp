#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The build that wrote a session diagnostic report.
struct DiagnosticArtifact {
    enum class Platform { mac, phone };

    Platform platform = Platform::mac;
    std::optional<std::string> version;  // 1 to 32 bytes, digits and "." only
    std::optional<std::string> build;    // same rule as version
    std::vector<std::int64_t> os;        // major, minor, patch; each 0 to 1000

    bool operator==(const DiagnosticArtifact&) const = default;

    static const char* rawValue(Platform platform);
    static std::optional<Platform> platformFromRaw(std::string_view raw);

    // The text unchanged when it is 1 to 32 bytes of digits and "."; otherwise nullopt.
    static std::optional<std::string> numeric(const std::optional<std::string>& text);

    bool valid() const;
    // "Artifact mac · version 1.4 build 212 · OS 15.2.0"
    std::string line() const;

    // The artifact of the running host: its version and build as the bundle information
    // gives them (dropped when they are not numeric) and the operating system's version.
    static DiagnosticArtifact current(const std::optional<std::string>& shortVersion,
                                      const std::optional<std::string>& buildVersion);
    // The three version numbers of the running system: VERSION_ID of /etc/os-release,
    // padded with zeros, else the kernel release.
    static std::vector<std::int64_t> systemVersion();
    // The leading dotted numbers of a version text, padded or cut to three; nullopt when it
    // does not start with a number.
    static std::optional<std::vector<std::int64_t>> versionNumbers(std::string_view text);

    Json toJson() const;
    static DiagnosticArtifact fromJson(const Json& json, const std::string& path = "artifact");
};

template <>
struct EnumWords<DiagnosticArtifact::Platform> {
    static constexpr std::array<std::string_view, 2> words{"mac", "phone"};
};

}  // namespace morlane
