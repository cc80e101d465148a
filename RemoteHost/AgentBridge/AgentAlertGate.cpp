/*
 * Throttles alerts per session and overall: decide first drops expired history through prune, then
 * tests the session's cooldown, then the shared window, and records the time only when it allows,
 * so a refused call never lengthens a wait.
 */
#include "RemoteHost/AgentBridge/AgentAlertGate.hpp"

#include <algorithm>

namespace morlane {

AgentAlertGate::Decision AgentAlertGate::decide(const std::string& sessionHash, double now) {
    prune(now);
    if (auto it = lastBySession_.find(sessionHash);
        it != lastBySession_.end() && now - it->second < limits_.sessionCooldown) {
        return Decision::duplicate;
    }
    if (static_cast<std::int64_t>(admitted_.size()) >= limits_.perWindow) return Decision::rateLimited;
    lastBySession_[sessionHash] = now;
    admitted_.push_back(now);
    return Decision::allow;
}

void AgentAlertGate::prune(double now) {
    std::erase_if(admitted_, [&](double at) { return now - at >= limits_.window; });
    std::erase_if(lastBySession_, [&](const auto& entry) { return now - entry.second >= limits_.window; });
    // A negative limit counts as zero here; cast directly, it would wrap to a huge size and switch
    // the trimming off. The sessions admitted longest ago go first.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limits_.rememberedSessions, 0));
    if (lastBySession_.size() <= keep) return;
    std::vector<std::pair<std::string, double>> sessions(lastBySession_.begin(), lastBySession_.end());
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    sessions.resize(keep);
    lastBySession_ = std::map<std::string, double>(sessions.begin(), sessions.end());
}

}  // namespace morlane
