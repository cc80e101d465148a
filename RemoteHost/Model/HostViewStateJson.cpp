/*
 * Rebuilds a view snapshot from its JSON form. hostViewStateFromJson starts from a default
 * HostViewState and overlays the keys it finds: enumeration words go back through caseNamed, plain
 * fields through read or readOptional, and most dates through readDate, which passes them to
 * hostWallDateFromJson. A missing key is no error, but a field that fails to convert throws, so
 * the caller never gets a partly filled state.
 */
#include "RemoteHost/Model/HostViewStateJson.hpp"

#include <chrono>

#include "Foundation/Clock.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace morlane {

namespace {

// Inverts a naming function by trying the values 0 to count - 1 in turn. The enumerators must run
// from 0 without gaps and count must equal their number: too low and the last words are refused,
// too high and nameOf gets a value with no enumerator. For permissions, "denied" fails at 0 and 1
// and matches at 2.
template <class E, class Name>
E caseNamed(const std::string& word, int count, Name nameOf, const char* field) {
    for (int i = 0; i < count; ++i)
        if (std::string_view(nameOf(static_cast<E>(i))) == word) return static_cast<E>(i);
    throw std::invalid_argument(std::string("unknown ") + field + " " + word);
}

// Indexed by the enumerator's value, so the words must stay in declaration order. Nothing checks
// the index; the count of 3 given to caseNamed keeps it inside the table.
std::string_view permissionWord(HostPermissionStatus s) {
    constexpr std::string_view words[] = {"unchecked", "granted", "denied"};
    return words[static_cast<int>(s)];
}

std::string_view backgroundWord(HostBackgroundItemState s) {
    constexpr std::string_view words[] = {"on", "off", "needsApproval", "unavailable"};
    return words[static_cast<int>(s)];
}

std::string_view paneWord(HostSystemSettingsPane p) {
    return p == HostSystemSettingsPane::screenRecording ? "screenRecording" : "accessibility";
}

// Leaves the target alone for an absent or null key, since a plain field cannot hold "none".
template <class T>
void read(const Json& json, const char* key, T& into) {
    // contains has to come first, because indexing a const Json with a missing key is not a
    // checked lookup.
    if (json.contains(key) && !json[key].is_null()) into = json[key].get<T>();
}

// Unlike read, an explicit null clears the target. On the fresh snapshot used here, null and
// absent both end as none.
template <class T>
void readOptional(const Json& json, const char* key, std::optional<T>& into) {
    if (json.contains(key)) into = json[key].is_null() ? std::nullopt : std::optional<T>(json[key].get<T>());
}

// "YYYY-MM-DDTHH:MM:SSZ" as wall seconds (since 2001).
std::optional<double> isoWall(const std::string& text) {
    std::tm tm{};
    char zone = 0;
    // Catches text after the zone letter: "2024-03-05T06:07:08Z" fills seven items and passes, one
    // more character fills eight and is refused, and a cut-off text stops below seven.
    char rest = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &zone, &rest) != 7 ||
        zone != 'Z')
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, matching the Z; mktime would apply the local time zone. Its
    // result counts from 1970, and the subtraction moves it to the 2001 base.
    return static_cast<double>(timegm(&tm)) - kUnixToReferenceDateSeconds;
}

// A date as wall seconds or as an ISO text; none when absent or null.
std::optional<double> readDate(const Json& json, const char* key) {
    if (!json.contains(key) || json[key].is_null()) return std::nullopt;
    return hostWallDateFromJson(json[key], key);
}

}  // namespace

// A number passes through unchanged, so it must already be on the 2001 base. A text that isoWall
// refuses ends in the same throw as a bool or null.
double hostWallDateFromJson(const Json& value, const char* field) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (const auto wall = isoWall(value.get<std::string>())) return *wall;
    throw std::invalid_argument(std::string("a date is wall seconds or YYYY-MM-DDTHH:MM:SSZ: ") + field);
}

HostViewState hostViewStateFromJson(const Json& j) {
    // Without this check an array or a number would answer false to every contains and come back
    // as a fresh snapshot instead of an error.
    if (!j.is_object()) throw std::invalid_argument("a snapshot is a JSON object");
    try {
        HostViewState s;
        auto word = [&](const char* key) -> std::optional<std::string> {
            if (!j.contains(key) || j[key].is_null()) return std::nullopt;
            return j[key].get<std::string>();
        };
        // The lambda picks one overload; the bare name rawValue is overloaded and could not be
        // deduced. The 12 is the number of HostStatus enumerators and has to grow with them.
        if (auto w = word("status")) s.status = caseNamed<HostStatus>(*w, 12, [](HostStatus x) { return rawValue(x); }, "status");
        if (auto w = word("setupStep")) s.setupStep = caseNamed<HostSetupStep>(*w, 4, [](HostSetupStep x) { return name(x); }, "setupStep");
        if (auto w = word("screenRecording")) s.screenRecording = caseNamed<HostPermissionStatus>(*w, 3, permissionWord, "permission");
        if (auto w = word("accessibility")) s.accessibility = caseNamed<HostPermissionStatus>(*w, 3, permissionWord, "permission");
        if (auto w = word("focusAccessibility")) {
            s.focusAccessibility = caseNamed<HostPermissionStatus>(*w, 3, permissionWord, "permission");
        }
        if (auto w = word("loginItem")) s.loginItem = caseNamed<HostBackgroundItemState>(*w, 4, backgroundWord, "loginItem");
        if (auto w = word("automaticRecovery")) {
            s.automaticRecovery = caseNamed<HostBackgroundItemState>(*w, 4, backgroundWord, "automaticRecovery");
        }
        if (auto w = word("availability")) {
            s.availability = caseNamed<HostAvailabilityNote>(*w, 4, [](HostAvailabilityNote x) { return rawValue(x); },
                                                             "availability");
        }
        // A pairing that is not an object is skipped as if absent. Inside it a null state throws,
        // because it is read with get and not through word.
        if (j.contains("pairing") && j["pairing"].is_object()) {
            const auto& p = j["pairing"];
            if (p.contains("state")) {
                s.pairing.kind = caseNamed<HostPairingState::Kind>(p["state"].get<std::string>(), 6,
                                                                   [](HostPairingState::Kind x) { return name(x); }, "pairing");
            }
            read(p, "code", s.pairing.code);
            if (const auto e = readDate(p, "expires")) s.pairing.expires = *e;
        }
        // A value that is not a list is ignored, but in a list each entry needs both id and name:
        // at throws on a missing key and the whole snapshot is refused.
        if (j.contains("displays") && j["displays"].is_array()) {
            for (const auto& d : j["displays"]) s.displays.push_back({d.at("id").get<std::uint32_t>(), d.at("name").get<std::string>()});
        }
        if (j.contains("permissionsTurnedOffByUpdate") && j["permissionsTurnedOffByUpdate"].is_array()) {
            for (const auto& p : j["permissionsTurnedOffByUpdate"]) {
                s.permissionsTurnedOffByUpdate.push_back(
                    caseNamed<HostSystemSettingsPane>(p.get<std::string>(), 2, paneWord, "pane"));
            }
        }
        // These reads do not depend on each other, so their order is free. A key spelled
        // differently from toJson's counts as absent and raises no error.
        read(j, "macName", s.macName);
        read(j, "appListName", s.appListName);
        read(j, "screenRecordingSettingsOpened", s.screenRecordingSettingsOpened);
        read(j, "accessibilitySettingsOpened", s.accessibilitySettingsOpened);
        read(j, "accessibilitySkipped", s.accessibilitySkipped);
        readOptional(j, "screenRecordingReason", s.screenRecordingReason);
        readOptional(j, "accessibilityReason", s.accessibilityReason);
        read(j, "hasPairedPhone", s.hasPairedPhone);
        read(j, "pairingRequested", s.pairingRequested);
        readOptional(j, "pairingComparisonCode", s.pairingComparisonCode);
        readOptional(j, "pendingPairingPhoneName", s.pendingPairingPhoneName);
        read(j, "canBeginPairing", s.canBeginPairing);
        read(j, "allowControl", s.allowControl);
        read(j, "keepAwake", s.keepAwake);
        read(j, "keepAwakePausedOnBattery", s.keepAwakePausedOnBattery);
        read(j, "openAtLogin", s.openAtLogin);
        read(j, "consentPending", s.consentPending);
        read(j, "phoneName", s.phoneName);
        read(j, "selectedDisplayID", s.selectedDisplayID);
        read(j, "pairingDeferred", s.pairingDeferred);
        read(j, "macOSMajor", s.macOSMajor);
        read(j, "crashLoopStopped", s.crashLoopStopped);
        read(j, "couchMode", s.couchMode);
        s.pausedUntil = readDate(j, "pausedUntil");
        s.sessionStartedAt = readDate(j, "sessionStartedAt");
        read(j, "chimeOnConnect", s.chimeOnConnect);
        read(j, "localOnly", s.localOnly);
        read(j, "privacyCurtain", s.privacyCurtain);
        readOptional(j, "curtainStatus", s.curtainStatus);
        read(j, "awayMode", s.awayMode);
        read(j, "allowBigText", s.allowBigText);
        readOptional(j, "bigTextStatus", s.bigTextStatus);
        readOptional(j, "session", s.session);
        read(j, "serverRemovalPending", s.serverRemovalPending);
        readOptional(j, "detail", s.detail);
        readOptional(j, "pairingRefusal", s.pairingRefusal);
        readOptional(j, "wakeHelperHostID", s.wakeHelperHostID);
        readOptional(j, "wakeOwnerPairID", s.wakeOwnerPairID);
        read(j, "allowSystemAudio", s.allowSystemAudio);
        read(j, "menuBarIconShown", s.menuBarIconShown);
        read(j, "awayIntroShown", s.awayIntroShown);
        read(j, "agentAlerts", s.agentAlerts);
        readOptional(j, "agentAlertsStatus", s.agentAlertsStatus);
        read(j, "compatibilityVideoEncoder", s.compatibilityVideoEncoder);
        read(j, "newestFrameWins", s.newestFrameWins);
        read(j, "serverRemovalBusy", s.serverRemovalBusy);
        readOptional(j, "serverRemovalMessage", s.serverRemovalMessage);
        readOptional(j, "localPairRemovalMessage", s.localPairRemovalMessage);
        read(j, "selectedCaptureScopeID", s.selectedCaptureScopeID);
        read(j, "captureScopeViewOnly", s.captureScopeViewOnly);
        read(j, "captureScopeNeedsSelection", s.captureScopeNeedsSelection);
        if (j.contains("captureScopes") && j["captureScopes"].is_array()) {
            for (const auto& c : j["captureScopes"]) s.captureScopes.push_back({c.at("id").get<std::string>(), c.at("name").get<std::string>()});
        }
        if (j.contains("lockWarning") && j["lockWarning"].is_object()) {
            // As the state line writes it: the case and the date in seconds since 1970.
            const auto& w = j["lockWarning"];
            HostLockWarning warning;
            // More lenient than caseNamed: a missing or unknown case becomes lockedWhileSharing.
            warning.kind = w.value("case", "lockedWhileSharing") == "screenSaverLocked"
                               ? HostLockWarning::Case::screenSaverLocked
                               : HostLockWarning::Case::lockedWhileSharing;
            // Only a number is taken here; a text leaves the default date. The cast is needed
            // because a double count of seconds does not convert implicitly to the clock's
            // integral ticks.
            if (w.contains("at") && w["at"].is_number()) {
                warning.at = HostLockWarning::Date(std::chrono::duration_cast<HostLockWarning::Date::duration>(
                    std::chrono::duration<double>(w["at"].get<double>())));
            }
            warning.awayArmed = w.value("awayArmed", false);
            s.lockWarning = warning;
        }
        read(j, "guestViewingAvailable", s.guestViewingAvailable);
        readOptional(j, "guestMessage", s.guestMessage);
        return s;
    } catch (const Json::exception& e) {
        // Turns wrong types and missing entry keys into the exception type callers expect. The
        // std::invalid_argument from caseNamed or hostWallDateFromJson is not a Json::exception
        // and passes by unchanged.
        throw std::invalid_argument(e.what());
    }
}

}  // namespace morlane
