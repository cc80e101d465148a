#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Log.hpp"

namespace morlane {

inline constexpr std::string_view kJournalSocketPath = "/run/systemd/journal/socket";

// Sends each record to the systemd journal with its level as the syslog priority, the
// program's identifier, and the subsystem and category as fields of their own.
class JournalLogSink final : public LogSink {
public:
    // An empty identifier uses the program's short name.
    explicit JournalLogSink(std::string identifier = {});

    void write(const LogRecord& record) override;

    // The record's journal fields, "NAME=value" each: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
    // SUBSYSTEM, CATEGORY.
    std::vector<std::string> fields(const LogRecord& record) const;
    // debug 7, info 6, notice 5, error 3, fault 2 (critical).
    static int priority(LogLevel level);

    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

// True when a journal listens on the datagram socket at `socketPath`.
bool journalIsReachable(std::string_view socketPath = kJournalSocketPath);

// Makes the journal the process-wide log sink when it is reachable; otherwise the sink stays
// as it is (standard error by default). Returns whether the journal sink was installed.
bool installJournalLogSinkIfReachable(std::string identifier = {});

}  // namespace morlane
