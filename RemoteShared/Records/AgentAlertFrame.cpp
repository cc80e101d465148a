/*
 * Builds agent alerts on the host and turns them into the wire record the phone receives.
 * AgentAlert::frame() maps the typed alert to an AgentAlertFrame of plain words and whole seconds,
 * which the shared field table encodes to JSON and decodes back. Decoding checks keys and types
 * only, so a received frame needs validate() before its values are relied on.
 */
#include "RemoteShared/Records/AgentAlertFrame.hpp"

#include <cmath>

#include "Foundation/Bytes.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = AgentAlertFrame;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::id>("id"),
        wire::field<&R::kind>("kind"),
        wire::field<&R::event>("event"),
        wire::field<&R::raisedAt>("raisedAt"));
    return table;
}

}  // namespace

std::string_view displayName(AgentKind kind) {
    switch (kind) {
        case AgentKind::claudeCode: return "Claude Code";
        case AgentKind::codex: return "Codex";
        case AgentKind::cursor: return "Cursor";
        case AgentKind::other: return "An agent";
    }
    // Reached only for a value outside the enumerators, for example one cast from an integer.
    return "An agent";
}

bool AgentAlertFrame::isWord(std::string_view text) {
    return records::bytesAre(text, 1, 24, [](char c) {
        return records::isAsciiLetter(c) || records::isAsciiDigit(c) || c == '_';
    });
}

bool AgentAlertFrame::isToken(std::string_view text, std::int64_t max) {
    // Without this test a negative max would become a huge size_t and lift the length limit.
    if (max < 1) return false;
    return records::bytesAre(text, 1, static_cast<std::size_t>(max), [](char c) {
        return records::isAsciiLetter(c) || records::isAsciiDigit(c) || c == '_' || c == '-';
    });
}

void AgentAlertFrame::validate() const {
    using records::require;
    require(version >= 1 && version <= 16);
    require(isToken(id, 64));
    // Only the shape is checked: a word that AgentKind does not list, such as "new_agent", still
    // passes.
    require(isWord(kind) && isWord(event));
    require(raisedAt >= 0 && raisedAt <= 4102444800);
}

Json AgentAlertFrame::toJson() const { return fields().encode(*this); }

AgentAlertFrame AgentAlertFrame::fromJson(const Json& json) {
    return fields().decode(json, "agentAlert");
}

std::string AgentAlert::makeID() {
    // 32 secure random bytes; the text of a fresh UUID when the generator fails.
    Bytes bytes;
    try {
        bytes = SecureRandom::bytes();
    } catch (const RemoteError&) {
        bytes = toBytes(Uuid::random().uppercaseString());
    }
    // Six bytes give 12 hexadecimal digits, so the id is 14 bytes long and fits the token rule in
    // validate().
    bytes.resize(6);
    return "h_" + hexEncode(bytes);
}

bool AgentAlert::isSessionHash(std::string_view text) {
    return records::bytesAre(text, 8, 16, records::isLowerHexDigit);
}

AgentAlertFrame AgentAlert::frame() const {
    AgentAlertFrame out;
    out.version = 1;
    out.id = id;
    out.kind = std::string(rawValue(kind));
    out.event = std::string(rawValue(event));
    const double unixSeconds = std::round(raisedAt + kUnixToReferenceDateSeconds);
    // Converting NaN or infinity to an integer is undefined, so such a date becomes 0, which
    // validate() accepts.
    out.raisedAt = std::isfinite(unixSeconds) ? static_cast<std::int64_t>(unixSeconds) : 0;
    return out;
}

}  // namespace morlane
