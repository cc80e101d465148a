/*
 * Reads and writes the host's settings through a Defaults store and judges service addresses and
 * setup steps. Building HostPreferences first settles the keep-awake setting and then registers
 * fallback values; the member functions go to the store on each call. Stored values that cannot be
 * used become "none" or a default instead of an error. The static functions touch no settings:
 * resolveServiceAddress() picks an address, and serviceEnvironment() puts one into words.
 */
#include "RemoteHost/Model/HostPreferences.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"

namespace morlane {

Json HostOSPermissionRecord::toJson() const {
    Json json = Json::object();
    json["osVersion"] = osVersion;
    json["screenRecording"] = screenRecording;
    json["control"] = control;
    // Left out instead of written as null; fromJson() reads the key as optional, so a record
    // without it survives the round trip.
    if (updatedFrom) json["updatedFrom"] = *updatedFrom;
    return json;
}

HostOSPermissionRecord HostOSPermissionRecord::fromJson(const Json& json) {
    const JsonObject object(json);
    return {object.get<std::string>("osVersion"), object.get<bool>("screenRecording"), object.get<bool>("control"),
            object.optional<std::string>("updatedFrom")};
}

const char* rawValue(HostSystemSettingsPane pane) {
    return pane == HostSystemSettingsPane::screenRecording ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
}

HostPreferences::HostPreferences(Defaults& defaults) : defaults_(&defaults) {
    // Keep-awake was once decided together with open-at-login: carry that choice forward once.
    if (!defaults.contains("keepAwakeWhileSharing")) {
        // A value is stored even when the older key is absent (false), so this branch is skipped
        // from then on and later changes to the older key have no effect.
        defaults.set("keepAwakeWhileSharing", defaults.boolValue("launchAtLoginDefaultApplied").value_or(false));
    }
    // "allowSystemAudio" is not listed, because allowSystemAudio() supplies its own fallback of
    // true.
    defaults.registerDefaults({{"allowControl", true},
                               {"sharingEnabled", true},
                               {"chimeOnConnect", true},
                               {"allowBigTextFromPhone", true},
                               {"menuBarIconShown", true}});
}

// Only trims; whether the text is a usable address is for resolveServiceAddress() to decide.
std::optional<std::string> HostPreferences::serviceAddress() const {
    const auto stored = defaults_->stringValue(serviceAddressKey);
    if (!stored) return std::nullopt;
    std::string trimmed = text::trimmingWhitespace(*stored);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool HostPreferences::allowSystemAudio() const {
    const auto value = defaults_->value("allowSystemAudio");
    if (!value) return true;
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
    // Integers count only as 0 or 1. A stored 0 turns audio off, while 2 or a piece of text falls
    // through to true.
    if (const std::int64_t* number = std::get_if<std::int64_t>(&*value); number && (*number == 0 || *number == 1))
        return *number == 1;
    return true;
}

std::optional<HostOSPermissionRecord> HostPreferences::osPermissionRecord() const {
    const auto data = defaults_->dataValue(osPermissionRecordKey);
    if (!data) return std::nullopt;
    try {
        return HostOSPermissionRecord::fromJson(parseJson(toString(*data)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void HostPreferences::setOSPermissionRecord(const std::optional<HostOSPermissionRecord>& record) {
    if (!record) {
        defaults_->remove(osPermissionRecordKey);
        return;
    }
    try {
        defaults_->set(osPermissionRecordKey, toBytes(writeJson(record->toJson())));
    } catch (const std::exception&) {
        // A record that cannot be encoded also removes the previous one, so a reader finds none
        // and not outdated grants.
        defaults_->remove(osPermissionRecordKey);
    }
}

std::optional<std::string> HostPreferences::resolveServiceAddress(const std::optional<std::string>& saved,
                                                                  const std::optional<std::string>& preference,
                                                                  const std::optional<std::string>& bundled) {
    // The order is the precedence. A candidate that is absent or fails the check is passed over,
    // so a bad `saved` does not hide a good `preference`.
    for (const auto* candidate : {&saved, &preference, &bundled}) {
        if (!*candidate) continue;
        std::string trimmed = text::trimmingWhitespace(**candidate);
        if (PairInvitation::validServer(trimmed)) return trimmed;
    }
    return std::nullopt;
}

std::string HostPreferences::serviceEnvironment(const std::optional<std::string>& address) {
    // The address is checked as given, without trimming.
    if (!address || !PairInvitation::validServer(*address)) return "not configured";
    const auto parsed = ServerAddress::parse(*address);
    if (!parsed || parsed->host.empty()) return "not configured";
    // The port is compared as text and may be absent. The production host on port 8443, or with a
    // query, therefore counts as "private or custom".
    if (text::asciiLowercased(parsed->scheme) != "wss" || (parsed->port && *parsed->port != "443") ||
        parsed->path != "/signal" || parsed->hasQuery || parsed->hasFragment)
        return "private or custom";
    const std::string host = text::asciiLowercased(parsed->host);
    if (host == stagingSignalHost) return "staging";
    if (host == productionSignalHost) return "production";
    return "private or custom";
}

bool HostLaunchPolicy::presentsSetup(HostSetupStep step, bool pairingDeferred) {
    if (step == HostSetupStep::done) return false;
    // Deferring excuses the pairing step alone; an earlier step still opens the window.
    if (step == HostSetupStep::pairPhone && pairingDeferred) return false;
    return true;
}

}  // namespace morlane
