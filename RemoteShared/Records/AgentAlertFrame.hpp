#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

enum class AgentKind { claudeCode, codex, cursor, other };
template <>
struct EnumWords<AgentKind> {
    static constexpr std::array<std::string_view, 4> words{"claude_code", "codex", "cursor", "other"};
};
// The name shown to people ("Claude Code", "Codex", "Cursor", "An agent").
std::string_view displayName(AgentKind kind);

enum class AgentAlertEvent { needsUser };
template <>
struct EnumWords<AgentAlertEvent> {
    static constexpr std::array<std::string_view, 1> words{"needs_user"};
};

// An agent alert as the phone receives it (control field "agentAlert").
struct AgentAlertFrame {
    std::int64_t version = 1;
    std::string id;
    std::string kind;
    std::string event;
    std::int64_t raisedAt = 0;  // seconds since 1970

    // 1 to 24 bytes of ASCII letters, digits and "_".
    static bool isWord(std::string_view text);
    // 1 to `max` bytes of ASCII letters, digits, "_" and "-"; max must be at least 1.
    static bool isToken(std::string_view text, std::int64_t max);

    // The field rules a control action applies to its alert: version 1-16, id a token of at
    // most 64 bytes, kind and event words, raisedAt 0...4102444800.
    // Throws RemoteError::invalidMessage().
    void validate() const;

    // All five keys written and required; decoding does not validate.
    Json toJson() const;
    static AgentAlertFrame fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const AgentAlertFrame&) const = default;
};

// One alert as the host keeps it.
struct AgentAlert {
    std::string id;
    AgentKind kind = AgentKind::other;
    AgentAlertEvent event = AgentAlertEvent::needsUser;
    std::string sessionHash;
    double raisedAt = 0;  // wall date, seconds since 2001-01-01

    // "h_" and 12 lowercase hexadecimal digits from fresh random bytes.
    static std::string makeID();
    // 8 to 16 bytes of lowercase hexadecimal.
    static bool isSessionHash(std::string_view text);

    // version 1, raisedAt rounded to the nearest second since 1970.
    AgentAlertFrame frame() const;

    bool operator==(const AgentAlert&) const = default;
};

}  // namespace morlane
