#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RemoteShared/Records/AgentAlertFrame.hpp"

namespace morlane {

class AgentPushRelay;

// Coding-agent alerts; off. The model switches them by storing the preference, then setOn and
// startBridge or stopBridge; at launch it calls startBridge when isOn. The model installs the
// functions below once (each holds it weakly) and hands over the push relay of the pairing.
class HostAgentAlerts {
public:
    virtual ~HostAgentAlerts() = default;
    // Stops the bridge synchronously and rewrites its discovery file with port 0 when it ran.
    virtual void stopBridgeForTermination() {}
    virtual bool isOn() const { return false; }
    virtual void setOn(bool) {}
    // (Re)starts the loopback bridge; a failure shows in the status line.
    virtual void startBridge() {}
    // Stops the bridge and forgets the de-duplication and quota history.
    virtual void stopBridge() {}
    // Gives the bridge a new token.
    virtual void resetLink() {}
    // The one-line status at `now` (wall date), nothing while alerts are off.
    virtual std::optional<std::string> statusLine(double /*now*/) const { return std::nullopt; }
    // The relay for alerts while no phone is in a session.
    virtual void setPush(std::shared_ptr<AgentPushRelay>) {}
    // Copies the hook script into the alerts folder; its path there, or nothing.
    virtual std::optional<std::filesystem::path> installScript(const std::optional<std::filesystem::path>&) const {
        return std::nullopt;
    }

    // The model's glue; every default is the quiet answer.
    std::function<bool()> isPhoneLive = [] { return false; };
    std::function<bool()> hasPairedPhone = [] { return false; };
    // Hands the frame to the live phone; true when it was sent.
    std::function<bool(const AgentAlertFrame&)> deliverToPhone = [](const AgentAlertFrame&) { return false; };
    std::function<bool()> canUsePush = [] { return false; };
    // Names the pairing a push would use; checked unchanged after the push.
    std::function<std::optional<std::string>()> pushIdentity = [] { return std::nullopt; };
    std::function<void(const std::string&)> record = [](const std::string&) {};
    // Called whenever what the windows show of the alerts changed.
    std::function<void()> changed = [] {};
};

}  // namespace morlane
