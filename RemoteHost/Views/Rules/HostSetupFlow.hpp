#pragma once

// The first-run setup window's rules: the six ready checks, the first page, when Continue is
// allowed, where the window goes when the setup step changes, and the progress dots and caption.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteHost/Model/HostViewState.hpp"

namespace morlane {

struct HostReadyCheck {
    enum class ID { screenRecording, control, display, connection, phone, backgroundChoices };
    enum class Result { pass, waiting, optional, fail };
    struct Fix {
        enum class Kind { openSettings, allowControl, resumeSharing, tryAgain, pairPhone, reviewChoices, openLoginItems };
        Kind kind = Kind::tryAgain;
        // The pane to open; meaningful for `openSettings` only.
        HostSystemSettingsPane pane = HostSystemSettingsPane::screenRecording;

        static Fix of(Kind kind) { return {kind, HostSystemSettingsPane::screenRecording}; }
        static Fix openSettings(HostSystemSettingsPane pane) { return {Kind::openSettings, pane}; }
        bool operator==(const Fix& other) const {
            return kind == other.kind && (kind != Kind::openSettings || pane == other.pane);
        }
    };

    ID id = ID::screenRecording;
    std::string title;
    std::string detail;
    Result result = Result::waiting;
    std::optional<Fix> fix;

    // Exactly six checks, in the order of `ID`.
    static std::vector<HostReadyCheck> checks(const HostViewState& state);
    // No check waiting or failing; optional and passing checks count as ready.
    static bool isReady(const std::vector<HostReadyCheck>& checks);

    bool operator==(const HostReadyCheck&) const = default;
};

std::string_view rawValue(HostReadyCheck::ID id);
std::optional<HostReadyCheck::ID> hostReadyCheckID(std::string_view raw);
std::string_view name(HostReadyCheck::Result result);
std::string describe(const HostReadyCheck::Fix& fix);

enum class HostSetupPage { hello = 0, permissions = 1, pair = 2, ready = 3 };
std::string_view name(HostSetupPage page);

// The background choices the consent sheet returns.
struct HostConsentChoices {
    bool openAtLogin = false;
    bool keepAwake = false;
    bool operator==(const HostConsentChoices&) const = default;
};

struct HostSetupFlow {
    static HostSetupPage initialPage(const HostViewState& state);
    static bool canContinue(HostSetupPage from, const HostViewState& state);
    // A lost permission pulls the window back, never forward.
    static HostSetupPage pageAfterStepChange(HostSetupStep from, HostSetupStep to, HostSetupPage current);
    // The page's index times 4 plus its filled dots (0 to 3).
    static int progressDots(HostSetupPage page, const HostViewState& state);
    static std::string progressCaption(HostSetupPage page, const HostViewState& state);
};

}  // namespace morlane
