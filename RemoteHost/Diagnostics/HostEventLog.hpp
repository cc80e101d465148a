#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"

namespace morlane {

// The application-wide, in-memory history of noteworthy events. Never written to disk;
// the diagnostics report shows its newest entries. Main actor only.
class HostEventLog {
public:
    enum class Kind { launch, sharing, service, session, capture, availability, curtain, recovery, settings, error };

    static const char* rawValue(Kind kind);
    static std::optional<Kind> fromRaw(std::string_view raw);

    struct Entry {
        double at = 0;  // wall date, seconds since 2001
        Kind kind = Kind::launch;
        std::string message;  // sanitized, at most 240 characters plus an ellipsis
        bool operator==(const Entry&) const = default;
    };

    static constexpr std::size_t kCapacity = 60;
    static constexpr std::size_t kMessageLimit = 240;
    static constexpr double kRepeatWindowSeconds = 5.0;

    // `clock` gives the dates of new entries and of the repeat test.
    HostEventLog(Executor& mainExecutor, const Clock& clock);

    // Appends one event, or drops it when it repeats the last entry within 5 seconds.
    void record(Kind kind, std::string_view message);

    // Oldest first, at most 60.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    Executor& main_;
    const Clock& clock_;
    std::vector<Entry> entries_;
};

}  // namespace morlane
