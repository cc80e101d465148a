#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// What became of one agent alert; its word goes back to the agent's hook.
enum class AgentAlertDisposition { forwarded, pushed, duplicate, rateLimited, noPhone, pushUnavailable, disabled, ignored };
template <>
struct EnumWords<AgentAlertDisposition> {
    static constexpr std::array<std::string_view, 8> words{"forwarded",    "accepted_by_apns", "duplicate",
                                                           "rate_limited", "no_phone",         "push_unavailable",
                                                           "disabled",     "ignored"};
};

// Lets through at most one alert per agent session per cooldown and at most `perWindow`
// alerts per sliding window across all sessions, remembering a bounded number of sessions.
// A value, used on the main executor only. Dates are seconds on any one clock.
class AgentAlertGate {
public:
    struct Limits {
        double sessionCooldown = 60;
        std::int64_t perWindow = 6;
        double window = 3600;
        std::int64_t rememberedSessions = 128;
        bool operator==(const Limits&) const = default;
    };
    enum class Decision { allow, duplicate, rateLimited };

    AgentAlertGate() = default;
    explicit AgentAlertGate(Limits limits) : limits_(limits) {}

    Decision decide(const std::string& sessionHash, double now);

    const Limits& limits() const { return limits_; }
    std::size_t rememberedSessionCount() const { return lastBySession_.size(); }

private:
    void prune(double now);

    Limits limits_;
    std::map<std::string, double> lastBySession_;
    std::vector<double> admitted_;  // oldest first
};

}  // namespace morlane
