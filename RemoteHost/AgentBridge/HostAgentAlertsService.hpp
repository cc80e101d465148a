#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteHost/AgentBridge/AgentAlertBridge.hpp"
#include "RemoteHost/AgentBridge/AgentAlertGate.hpp"
#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlerts.hpp"

namespace morlane {

// The host's owner of coding-agent alerts: keeps the on/off preference, runs the loopback
// bridge while alerts are on, decides for each alert whether and how it reaches the owner
// (gate, live phone session, push relay), remembers the last outcome and phrases the status
// line. It knows nothing of sessions or pairings: the model plugs in the functions below.
// Used on the main executor only; the bridge reaches it through its handler.
class HostAgentAlertsService final : public HostAgentAlerts {
public:
    static constexpr const char* kPreferenceKey = "agentAlertsEnabled";

    struct Record {
        AgentKind kind = AgentKind::other;
        double at = 0;  // wall date the dispatch ended
        AgentAlertDisposition disposition = AgentAlertDisposition::ignored;
        bool operator==(const Record&) const = default;
    };

    // The model's glue (isPhoneLive, deliverToPhone, canUsePush, ...) is the base's.
    std::function<double()> now;  // wall date, seconds since 2001
    std::shared_ptr<AgentPushRelay> push = std::make_shared<UnconfiguredAgentPushRelay>();

    HostAgentAlertsService(Executor& main, Defaults& defaults, std::filesystem::path directory);
    ~HostAgentAlertsService() override;

    bool isOn() const override { return isOn_; }
    // The model stores the preference and then starts or stops the bridge.
    void setOn(bool on) override;
    const std::optional<Record>& last() const { return last_; }
    const std::optional<std::string>& failure() const { return failure_; }
    bool listening() const { return bridge_ != nullptr; }
    const std::filesystem::path& directory() const { return directory_; }

    // (Re)starts the bridge; a restart also resets the gate.
    void startBridge() override;
    // Stops the bridge (its discovery file then names port 0) and resets the gate.
    void stopBridge() override;
    // Gives the bridge a new token.
    void resetLink() override;
    void stopBridgeForTermination() override { stopBridge(); }
    void setPush(std::shared_ptr<AgentPushRelay> relay) override {
        push = relay ? std::move(relay) : std::make_shared<UnconfiguredAgentPushRelay>();
    }

    // The status text, or nothing when alerts are off.
    std::optional<std::string> statusLine(double now) const override;

    // Handles one alert; `done` runs once on the main executor. The bridge's handler calls it.
    void receive(const AgentAlert& alert, std::function<void(AgentAlertDisposition)> done);

    // The hook script the program carries: share/morlane/agent-hooks/morlane-notify beside the
    // executable, or in the share folder next to its bin folder. Nothing when neither exists.
    static std::optional<std::filesystem::path> bundledScript();
    // Copies the script into the alerts folder (0700) as "morlane-notify" (0755), rewriting it
    // only when its bytes changed. Nothing when any step fails.
    std::optional<std::filesystem::path> installScript(const std::optional<std::filesystem::path>& source) const override;
    // The hook JSON for "claude-code" (permission and notification hooks) or "codex".
    static std::string hooksJSON(std::string_view agent, std::string_view scriptPath);
    // The setup text the owner pastes into the agents' settings.
    static std::string hookSetup(std::string_view scriptPath);
    // The path as one word for sh: in single quotes, each quote written '\''.
    static std::string shellQuoted(std::string_view path);

private:
    void dispatch(const AgentAlert& alert, std::function<void(AgentAlertDisposition)> done);
    double wallNow() const;

    Executor& main_;
    Defaults& defaults_;
    std::filesystem::path directory_;
    bool isOn_ = false;
    std::optional<Record> last_;
    std::optional<std::string> failure_;
    AgentAlertGate gate_;
    std::unique_ptr<AgentAlertBridge> bridge_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace morlane
