// Coding-agent alerts as the model carries them: the alert service's view of the session and
// the pairing, the outbox that rides the capture-health messages, the push relay that follows
// the pairing, and the hook setup text.
#include <algorithm>

#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlertsService.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// Four is enough for the newest alert to go out: a full outbox has at most three older alerts
// ahead of it, and kLiveSendAttempts gives deliverAgentAlert four sends, one queued alert per
// message. Raise the two numbers together, or a new alert at the back can run out of sends.
constexpr std::size_t kOutboxLimit = 4;
constexpr int kLiveSendAttempts = 4;
constexpr const char* kScriptPlaceholder = "/path/to/morlane-notify";

// The pair push may use: paired, with no room removal pending, unreadable or running.
std::optional<HostPair> pushablePair(const std::optional<HostPair>& pair, bool removalBlocks) {
    if (!pair || !pair->paired || removalBlocks) return std::nullopt;
    return pair;
}

// Two absent pairs count as equal, and an absent pair differs from a present one. Fields of the
// pair that are not compared here don't cause a new relay.
bool samePushPair(const std::optional<HostPair>& a, const std::optional<HostPair>& b) {
    if (!a || !b) return !a && !b;
    return a->hostToken == b->hostToken && a->invitation == b->invitation && a->paired == b->paired;
}

}  // namespace

// The alert service reaches the model through these callbacks. They hold it weakly, so once the
// model is gone the questions answer false or nothing and the notifications do nothing.
void RemoteHostModel::wireAgentAlerts() {
    auto& alerts = *env_.services.agentAlerts;
    const std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    const auto pushable = [](const RemoteHostModel& m) {
        return pushablePair(m.connection_->hostPair(),
                            m.serverRemovalPending_ || m.serverRemovalReadFailed_ || m.serverRemovalBusy_);
    };
    alerts.isPhoneLive = [weak] {
        auto m = weak.lock();
        return m && m->connection_->connected() && m->active_;
    };
    alerts.hasPairedPhone = [weak] {
        auto m = weak.lock();
        return m && m->paired();
    };
    alerts.deliverToPhone = [weak](const AgentAlertFrame& frame) {
        auto m = weak.lock();
        return m && m->deliverAgentAlert(frame);
    };
    alerts.canUsePush = [weak, pushable] {
        auto m = weak.lock();
        return m && pushable(*m).has_value();
    };
    // The identity is a digest over the host token, the invitation's token and its server, so
    // pairing again yields a different one. It is absent whenever pushable refuses the pair, for
    // example while a room removal is running.
    alerts.pushIdentity = [weak, pushable]() -> std::optional<std::string> {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        const auto pair = pushable(*m);
        if (!pair) return std::nullopt;
        return SecureRandom::digest(pair->hostToken + "|" + pair->invitation.token + "|" + pair->invitation.server);
    };
    alerts.record = [weak](const std::string& text) {
        if (auto m = weak.lock()) m->record(Kind::session, text);
    };
    alerts.changed = [weak] {
        if (auto m = weak.lock()) m->changed();
    };
    refreshAgentPushRelay();
    // The bridge starts in a later turn, and isOn is asked then, so a switch-off in between is
    // respected.
    later([](RemoteHostModel& m) {
        if (m.env_.services.agentAlerts->isOn()) m.env_.services.agentAlerts->startBridge();
    });
}

void RemoteHostModel::refreshAgentPushRelay() {
    auto candidate = pushablePair(connection_->hostPair(), serverRemovalPending_ || serverRemovalReadFailed_ || serverRemovalBusy_);
    // An unchanged pair keeps the relay already set. The first call without a usable pair also
    // returns here, because agentPushPair_ starts out empty, so setPush is not called.
    if (samePushPair(candidate, agentPushPair_)) return;
    agentPushPair_ = candidate;
    std::shared_ptr<AgentPushRelay> relay;
    if (candidate) {
        relay = env_.agentPushRelay ? env_.agentPushRelay(*candidate) : HTTPAgentPushRelay::make(env_.main, *candidate);
    }
    // No relay: the alert service falls back to the one that declines every push.
    env_.services.agentAlerts->setPush(std::move(relay));
}

// Returns true when the frame left the outbox through a capture-health message. Sending goes
// through agentAlertForCaptureMessage, which offers the front alert, and agentAlertCarried, which
// removes it. With two older alerts queued, this frame goes out on the third send.
bool RemoteHostModel::deliverAgentAlert(const AgentAlertFrame& frame) {
    if (!connection_->connected() || !active_) return false;
    queueAgentAlert(frame);
    const auto waiting = [&] {
        return std::any_of(agentAlertOutbox_.begin(), agentAlertOutbox_.end(),
                           [&](const AgentAlertFrame& queued) { return queued.id == frame.id; });
    };
    for (int attempt = 0; attempt < kLiveSendAttempts && waiting() && connection_->connected(); ++attempt) {
        sendCaptureHealth(std::nullopt, std::nullopt);
    }
    const bool delivered = !waiting();
    // The frame is taken out even when it was not carried, so after a false result no copy stays
    // behind to go out with a later message.
    std::erase_if(agentAlertOutbox_, [&](const AgentAlertFrame& queued) { return queued.id == frame.id; });
    return delivered;
}

void RemoteHostModel::queueAgentAlert(const AgentAlertFrame& frame) {
    agentAlertOutbox_.push_back(frame);
    // Drops from the front, the oldest first: a fifth alert makes the size 5, and the range up to
    // end minus 4 covers just the first one.
    if (agentAlertOutbox_.size() > kOutboxLimit)
        agentAlertOutbox_.erase(agentAlertOutbox_.begin(), agentAlertOutbox_.end() - kOutboxLimit);
}

std::optional<AgentAlertFrame> RemoteHostModel::agentAlertForCaptureMessage() const {
    // While an application or a window is shared the alerts wait.
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display || agentAlertOutbox_.empty()) return std::nullopt;
    return agentAlertOutbox_.front();
}

// Removes the front, the same entry agentAlertForCaptureMessage offered, so nothing may change the
// outbox's front between the two calls.
void RemoteHostModel::agentAlertCarried() {
    if (!agentAlertOutbox_.empty()) agentAlertOutbox_.erase(agentAlertOutbox_.begin());
}

// Installs the script first so the text can name its real path. If installing yields no path, the
// text shows the placeholder path.
std::string RemoteHostModel::agentHookSetup() {
    const auto installed = env_.services.agentAlerts->installScript(HostAgentAlertsService::bundledScript());
    return HostAgentAlertsService::hookSetup(installed ? installed->string() : std::string(kScriptPlaceholder));
}

void RemoteHostModel::copyAgentHookSetup() {
    copyText(agentHookSetup());
    record(Kind::settings, "Agent hook setup copied");
}

void RemoteHostModel::copyText(const std::string& text) {
    // Without a pasteboard this is a silent no-op, yet copyAgentHookSetup still records its line.
    if (!env_.pasteboard) return;
    std::vector<PasteboardItem> items;
    for (const char* type : SystemHostPasteboard::plainTextTypes) items.push_back({type, toBytes(text)});
    items.push_back({SystemHostPasteboard::sourceMarker, toBytes(SystemHostPasteboard::bundleIdentifier)});
    env_.pasteboard->write(std::move(items));
}

}  // namespace morlane
