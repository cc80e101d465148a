/*
 * Logs a statistics report and appends its JSON to a size-limited file, provided a defaults switch
 * is on. record() checks the switch, formats the line and logs it on the caller's thread, then
 * passes copies of the path and line to the serial queue. appendToFile() does the file work there,
 * so the size check, emptying and append for one line do not mix with those for another.
 */
#include "RemoteShared/Stats/StreamDebug.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"

namespace morlane::StreamDebug {

namespace {

const Log& logger() {
    static const Log log("stream-stats");
    return log;
}

// Must match the length of the prefix that StreamStatsReport::logLine() writes, or the file's
// lines stop being plain JSON.
constexpr std::size_t kPrefixLength = 8;  // "QBSTATS "

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SerialQueue& fileQueue() {
    static SerialQueue queue("Quillbox.stream-stats-log");
    return queue;
}

std::optional<std::filesystem::path> logFileURL() {
    try {
        const auto folder = paths::caches();
        if (folder.empty()) return std::nullopt;
        return folder / kFileName;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void appendToFile(const std::filesystem::path& file, std::string_view line) {
    std::string bytes(line.size() > kPrefixLength ? line.substr(kPrefixLength) : std::string_view{});
    bytes.push_back('\n');

    // Without O_CREAT a missing file fails here and is created whole below; O_NOFOLLOW sends a
    // symbolic link the same way.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        try {
            if (!std::filesystem::exists(file.parent_path())) paths::ensureFolder(file.parent_path());
            paths::writeFileAtomically(file, std::string_view(bytes));
        } catch (const std::exception&) {
        }
        return;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end >= 0 && static_cast<std::uint64_t>(end) > kFileLimit) {
        // Truncating does not move the file offset, so without the seek the next write would land
        // past a gap of zero bytes.
        if (::ftruncate(fd, 0) == 0) ::lseek(fd, 0, SEEK_SET);
    }
    (void)writeAll(fd, bytes);
    ::close(fd);
}

void record(const StreamStatsReport& report, const Defaults& defaults) {
    if (!defaults.boolValue(kSwitchKey).value_or(false)) return;
    std::string line = report.logLine();
    logger().notice("{}", {pub(line)});
    const auto file = logFileURL();
    if (!file) return;
    fileQueue().async([file = *file, line = std::move(line)] { appendToFile(file, line); });
}

}  // namespace morlane::StreamDebug
