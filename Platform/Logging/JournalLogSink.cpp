/*
 * Turns each log record into journal fields and sends them through libsystemd.
 * installJournalLogSinkIfReachable first probes the journal's socket and replaces the current sink
 * only when the probe connects. After that, write() builds the strings with fields() and hands
 * them over in one call.
 */
#include "Platform/Logging/JournalLogSink.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

namespace morlane {

JournalLogSink::JournalLogSink(std::string identifier) : identifier_(std::move(identifier)) {
    if (identifier_.empty()) identifier_ = program_invocation_short_name;
}

int JournalLogSink::priority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it is
    // logged as info.
    return LOG_INFO;
}

std::vector<std::string> JournalLogSink::fields(const LogRecord& record) const {
    return {
        "MESSAGE=" + record.message,
        "PRIORITY=" + std::to_string(priority(record.level)),
        "SYSLOG_IDENTIFIER=" + identifier_,
        "SUBSYSTEM=" + record.subsystem,
        "CATEGORY=" + record.category,
    };
}

void JournalLogSink::write(const LogRecord& record) {
    const auto all = fields(record);
    // The entries point into the strings of `all`, so `all` must outlive the send and stay
    // unchanged until then.
    std::vector<iovec> vector;
    vector.reserve(all.size());
    for (const auto& field : all) {
        vector.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    // The native protocol carries any bytes, newlines included, so the message goes as it is.
    ::sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
}

bool journalIsReachable(std::string_view socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must remain for the terminating zero, which `address{}` supplies: with Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket sends no data; it fails when nothing is bound at the path.
    const bool reachable =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return reachable;
}

bool installJournalLogSinkIfReachable(std::string identifier) {
    if (!journalIsReachable()) return false;
    Log::setSink(std::make_shared<JournalLogSink>(std::move(identifier)));
    return true;
}

}  // namespace morlane
