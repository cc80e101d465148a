#pragma once

// The records the host application and the watchdog helper share through three small JSON files
// in one folder per installed copy, the folder's location, the one writer of those files and the
// process facts both sides read. Built into both programs; no Qt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"

namespace morlane::watchdog {

// A wall-clock time: seconds since 1970-01-01T00:00:00Z. Files keep whole seconds.
using WallTime = double;

// Why the host ended.
enum class ExitKind { crash, hang };
std::string_view exitKindWord(ExitKind kind);
std::optional<ExitKind> exitKindFromWord(std::string_view word);

// "host.json": the application's run record and heartbeat.
struct HostRunRecord {
    std::int64_t version = 1;
    std::int32_t pid = 0;
    std::string launchID;
    std::string bootSession;
    std::string executablePath;
    WallTime startedAt = 0;
    double heartbeatUptime = 0;  // seconds of uptimeSeconds(), the clock the helper reads
    WallTime heartbeatAt = 0;
    bool cleanExit = false;
    bool curtainUp = false;
    bool safeMode = false;
    std::optional<WallTime> crashLoopResetAt;
    std::optional<bool> awayCoverUp;

    // Stamps a heartbeat from `clock`: uptime and wall time now.
    void beat(const Clock& clock);

    bool operator==(const HostRunRecord&) const = default;
};

// "hang.json": left by the application just before its own hang handler ends it.
struct HostHangNote {
    std::string launchID;
    WallTime at = 0;
    double stalledSeconds = 0;
    bool operator==(const HostHangNote&) const = default;
};

// "watchdog.json": the helper's memory of the current boot session.
struct WatchdogLedger {
    std::int64_t version = 1;
    std::optional<std::string> bootSession;
    std::vector<WallTime> unexpectedExits;
    std::optional<std::string> handledLaunchID;
    std::int64_t relaunches = 0;
    std::optional<WallTime> lastRelaunchAt;
    std::optional<ExitKind> lastExit;
    std::optional<WallTime> lastExitAt;
    std::optional<WallTime> stoppedAt;
    std::optional<WallTime> safeModeLaunchedAt;
    bool operator==(const WatchdogLedger&) const = default;
};

// The uptime both sides compare: the monotonic clock, which stands still while the machine
// sleeps, so that a wake from suspend never looks like a silent heartbeat.
double uptimeSeconds(const Clock& clock);

// Dates in files: "YYYY-MM-DDTHH:MM:SSZ", the fraction dropped on writing. Reading accepts a
// fraction (dropped) and a numeric offset in place of "Z".
std::string formatDate(WallTime time);
std::optional<WallTime> parseDate(std::string_view text);

// JSON forms. Decoding returns nothing for a record of the wrong shape: a record is used whole
// or not at all.
Json toJson(const HostRunRecord& record);
Json toJson(const HostHangNote& note);
Json toJson(const WatchdogLedger& ledger);
std::optional<HostRunRecord> decodeRunRecord(std::string_view text);
std::optional<HostHangNote> decodeHangNote(std::string_view text);
std::optional<WatchdogLedger> decodeLedger(std::string_view text);
// Compact, keys sorted, "/" written "\/".
std::string encode(const Json& document);

// The folder of one installed copy and its three files.
struct WatchdogFiles {
    std::filesystem::path directory;

    std::filesystem::path hostFile() const { return directory / "host.json"; }
    std::filesystem::path hangFile() const { return directory / "hang.json"; }
    std::filesystem::path ledgerFile() const { return directory / "watchdog.json"; }

    // <Application Support>/<bundle identifier>/Watchdog/<16 hex digits of the bundle path's hash>.
    static WatchdogFiles forBundle(const std::filesystem::path& applicationSupport,
                                   std::string_view bundleIdentifier,
                                   std::string_view bundlePath);
    // "%016llx" of fnv1a(normalized(bundlePath)).
    static std::string folderName(std::string_view bundlePath);

    // Absolute, "." and ".." resolved, repeated and trailing slashes removed ("/" stays "/").
    // Purely lexical: symbolic links are left as they are.
    static std::string normalized(std::string_view path);
    // 64-bit FNV-1a of the UTF-8 bytes.
    static std::uint64_t fnv1a(std::string_view text);
    // The install folder holding a helper executable: the executable lies in a folder named
    // exactly "bin" whose parent holds share/morlane/Info.json with a bundle identifier.
    static std::optional<std::string> hostBundlePath(std::string_view helperExecutable);
    // The "identifier" of <bundle>/share/morlane/Info.json, when it is a non-empty string.
    static std::optional<std::string> bundleIdentifier(std::string_view bundlePath);

    bool operator==(const WatchdogFiles&) const = default;
};

// The one writer of the three files: the folder is created 0700 when missing (an existing one is
// left as it is), the file replaced whole. False on any failure; nothing is thrown.
namespace store {
bool write(const HostRunRecord& record, const std::filesystem::path& file);
bool write(const HostHangNote& note, const std::filesystem::path& file);
bool write(const WatchdogLedger& ledger, const std::filesystem::path& file);
// Missing, unreadable, empty or undecodable files read as nothing. A symbolic link, a file that
// is not a regular one or one far larger than a record is never read: it is moved aside as
// NAME.corrupt, with a line in the log, and reads as nothing.
std::optional<HostRunRecord> readRunRecord(const std::filesystem::path& file);
std::optional<HostHangNote> readHangNote(const std::filesystem::path& file);
std::optional<WatchdogLedger> readLedger(const std::filesystem::path& file);
// Removes the temporaries an interrupted write of the three files left; for the start of either
// program, before its first write.
void sweepTemporaries(const WatchdogFiles& files);
}  // namespace store

// Facts about processes, read from the kernel on every call.
namespace process {
// The kernel's boot id; "unknown" when it cannot be read.
std::string bootSession(const std::filesystem::path& bootIdFile = "/proc/sys/kernel/random/boot_id");
// The executable of a process, without the " (deleted)" the kernel appends once the file was
// replaced or removed (an updated install still runs the same program). Nothing for pid < 1, an
// ended process or one we may not inspect.
std::optional<std::string> executablePath(pid_t pid);
// True when a tracer is attached (TracerPid of /proc/PID/status); false on any failure.
bool isTraced(pid_t pid);
}  // namespace process

}  // namespace morlane::watchdog
