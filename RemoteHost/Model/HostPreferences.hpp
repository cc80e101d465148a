#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Defaults.hpp"
#include "Foundation/Json.hpp"
#include "RemoteHost/Model/HostPermissionState.hpp"

namespace morlane {

// The operating-system version and the grants last seen on it, kept to tell which grants an
// update of the system turned off.
struct HostOSPermissionRecord {
    std::string osVersion;
    bool screenRecording = false;
    bool control = false;
    std::optional<std::string> updatedFrom;

    Json toJson() const;
    // Throws JsonDecodeError when one of the first three keys is missing or mistyped.
    static HostOSPermissionRecord fromJson(const Json& json);
    bool operator==(const HostOSPermissionRecord&) const = default;
};

// The two places where the user grants the host what it needs.
enum class HostSystemSettingsPane { screenRecording, accessibility };
const char* rawValue(HostSystemSettingsPane pane);  // "Privacy_ScreenCapture", "Privacy_Accessibility"

// The host's settings over the user-defaults domain: registers the defaults, moves one older
// setting forward, and offers the typed reads more than one place needs. Holds no cache.
class HostPreferences {
public:
    static constexpr std::string_view serviceAddressKey = "QuillboxServiceURL";
    static constexpr std::string_view osPermissionRecordKey = "osPermissionRecord";
    static constexpr std::string_view productionSignalHost = "signal.morlane.app";
    static constexpr std::string_view stagingSignalHost = "signal.staging.morlane.app";

    explicit HostPreferences(Defaults& defaults);

    Defaults& defaults() const { return *defaults_; }

    // The user's private service address, trimmed; none when absent, not a string or blank.
    std::optional<std::string> serviceAddress() const;
    // "allowSystemAudio" when it reads as a Boolean; true otherwise.
    bool allowSystemAudio() const;
    // None when absent, not data or undecodable.
    std::optional<HostOSPermissionRecord> osPermissionRecord() const;
    void setOSPermissionRecord(const std::optional<HostOSPermissionRecord>& record);

    // The first candidate that is a valid signalling address after trimming.
    static std::optional<std::string> resolveServiceAddress(const std::optional<std::string>& saved,
                                                            const std::optional<std::string>& preference,
                                                            const std::optional<std::string>& bundled);
    // "production", "staging", "private or custom" or "not configured".
    static std::string serviceEnvironment(const std::optional<std::string>& address);

private:
    Defaults* defaults_;
};

// Whether the setup window opens at launch.
struct HostLaunchPolicy {
    static bool presentsSetup(HostSetupStep step, bool pairingDeferred);
};

}  // namespace morlane
