/*
 * Keeps a short list of recent events in memory. A new message is sanitized, compared with the
 * newest entry, then appended, and the front is trimmed, so the list stays in order of arrival.
 * Kinds are turned into text and back through one name table.
 */
#include "RemoteHost/Diagnostics/HostEventLog.hpp"

#include <array>
#include <cassert>

#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

namespace morlane {

namespace {

// Indexed by the numeric value of Kind, so the order must match the enum's; a new kind needs its
// name at the same position.
constexpr std::array<const char*, 10> kKindNames = {
    "launch", "sharing", "service", "session", "capture", "availability", "curtain", "recovery", "settings", "error",
};

}  // namespace

const char* HostEventLog::rawValue(Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<HostEventLog::Kind> HostEventLog::fromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (raw == kKindNames[i]) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

HostEventLog::HostEventLog(Executor& mainExecutor, const Clock& clock) : main_(mainExecutor), clock_(clock) {
    // One slot above the limit, because record appends before it trims.
    entries_.reserve(kCapacity + 1);
}

void HostEventLog::record(Kind kind, std::string_view message) {
    assert(main_.isCurrent());
    std::string cleaned = DiagnosticsSanitizer::clean(message, kMessageLimit);
    if (!entries_.empty()) {
        // A dropped repeat leaves last.at alone, so the window counts from the stored entry: the
        // same event at 0, 3 and 6 s is kept, dropped, then kept again.
        const Entry& last = entries_.back();
        // A clock that went backwards counts as "less than 5 seconds".
        if (last.kind == kind && last.message == cleaned && clock_.wallDate() - last.at < kRepeatWindowSeconds) {
            return;
        }
    }
    entries_.push_back(Entry{clock_.wallDate(), kind, std::move(cleaned)});
    if (entries_.size() > kCapacity) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kCapacity));
    }
}

}  // namespace morlane
