/*
 * Turns the run record, the hang note and the ledger into JSON text and back, stores them in
 * files, names the folder of an installed copy and reads process facts from /proc. A write passes
 * through toJson and encode, then replaces the file whole; a read passes a guarded file read, then
 * a decoder that yields a complete record or nothing. Exceptions serve as the internal signal for
 * a bad date or a wrong shape, and the store and decode functions turn them into false or an empty
 * optional. The folder name is a hash of the normalized bundle path, so both programs must spell
 * that path alike to meet in one place.
 */
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Iso8601.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"

namespace morlane::watchdog {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Reads without a size limit, unlike readRecordFile below; it serves the boot id and Info.json. An
// empty file gives an empty string, not nullopt, so callers test for that themselves.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// Throws on a malformed date so that the decoder's catch drops the whole record.
WallTime date(const JsonObject& o, std::string_view key) {
    auto t = parseDate(o.get<std::string>(key));
    if (!t) throw JsonDecodeError(std::string(key) + ": not a date");
    return *t;
}

// An absent date is fine, but one that is present and malformed throws: a damaged value must not
// pass for one that was never set.
std::optional<WallTime> optionalDate(const JsonObject& o, std::string_view key) {
    auto s = o.optional<std::string>(key);
    if (!s) return std::nullopt;
    auto t = parseDate(*s);
    if (!t) throw JsonDecodeError(std::string(key) + ": not a date");
    return t;
}

template <class Record>
bool writeRecord(const Record& record, const std::filesystem::path& file) {
    // The text is built before the disk is touched. formatDate throws for a date out of range, and
    // the file from the last good write then stays as it was.
    std::string bytes;
    try {
        bytes = encode(toJson(record));
    } catch (const std::exception&) {
        return false;
    }
    // Only missing folders are created (0700); an existing one keeps its mode.
    std::error_code ec;
    const auto folder = file.parent_path();
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::path walk;
        // Walks down from the root one component at a time, since mkdir creates a single level and
        // each new folder needs its own mode.
        for (const auto& part : folder) {
            walk /= part;
            if (std::filesystem::is_directory(walk, ec)) continue;
            // EEXIST is tolerated because the other program may create the same folder between the
            // check and this call.
            if (::mkdir(walk.c_str(), paths::kPrivateFolderMode) != 0 && errno != EEXIST) return false;
            ::chmod(walk.c_str(), paths::kPrivateFolderMode);  // past the umask
        }
    }
    try {
        paths::writeFileAtomically(file, bytes);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

std::string_view exitKindWord(ExitKind kind) { return kind == ExitKind::hang ? "hang" : "crash"; }

// Matches the exact lower-case words. Any other word gives nullopt, which makes decodeLedger
// refuse the file.
std::optional<ExitKind> exitKindFromWord(std::string_view word) {
    if (word == "crash") return ExitKind::crash;
    if (word == "hang") return ExitKind::hang;
    return std::nullopt;
}

double uptimeSeconds(const Clock& clock) { return clock.uptimeSeconds(); }

// Changes only the record in memory; the other program sees the beat once the record is written.
// The clock's wall date counts from a different epoch, so the offset is added to get the Unix
// seconds WallTime holds.
void HostRunRecord::beat(const Clock& clock) {
    heartbeatUptime = uptimeSeconds(clock);
    heartbeatAt = clock.wallDate() + kUnixToReferenceDateSeconds;
}

// A time of 100.7 is stored as second 100, so a record read back may differ from the one written
// under operator==. The exception ends in writeRecord, which reports false.
std::string formatDate(WallTime time) {
    auto text = formatIso8601(time);
    if (!text) throw JsonEncodeError("date out of range");
    return *text;
}

std::optional<WallTime> parseDate(std::string_view s) { return parseIso8601(s); }

std::string encode(const Json& document) { return writeJson(document, JsonForm::canonical); }

// Keys and types must stay in step with decodeRunRecord, where a required key that is missing
// costs the whole record.
Json toJson(const HostRunRecord& r) {
    Json j = Json::object();
    j["version"] = r.version;
    j["pid"] = r.pid;
    j["launchID"] = r.launchID;
    j["bootSession"] = r.bootSession;
    j["executablePath"] = r.executablePath;
    j["startedAt"] = formatDate(r.startedAt);
    j["heartbeatUptime"] = r.heartbeatUptime;
    j["heartbeatAt"] = formatDate(r.heartbeatAt);
    j["cleanExit"] = r.cleanExit;
    j["curtainUp"] = r.curtainUp;
    j["safeMode"] = r.safeMode;
    // An unset optional leaves its key out, and the decoder reads the absent key as unset again.
    if (r.crashLoopResetAt) j["crashLoopResetAt"] = formatDate(*r.crashLoopResetAt);
    if (r.awayCoverUp) j["awayCoverUp"] = *r.awayCoverUp;
    return j;
}

Json toJson(const HostHangNote& n) {
    Json j = Json::object();
    j["launchID"] = n.launchID;
    j["at"] = formatDate(n.at);
    j["stalledSeconds"] = n.stalledSeconds;
    return j;
}

Json toJson(const WatchdogLedger& l) {
    Json j = Json::object();
    j["version"] = l.version;
    if (l.bootSession) j["bootSession"] = *l.bootSession;
    // Written even when there are no exits, because decodeLedger requires the array.
    Json exits = Json::array();
    for (WallTime t : l.unexpectedExits) exits.push_back(formatDate(t));
    j["unexpectedExits"] = exits;
    if (l.handledLaunchID) j["handledLaunchID"] = *l.handledLaunchID;
    j["relaunches"] = l.relaunches;
    if (l.lastRelaunchAt) j["lastRelaunchAt"] = formatDate(*l.lastRelaunchAt);
    if (l.lastExit) j["lastExit"] = std::string(exitKindWord(*l.lastExit));
    if (l.lastExitAt) j["lastExitAt"] = formatDate(*l.lastExitAt);
    if (l.stoppedAt) j["stoppedAt"] = formatDate(*l.stoppedAt);
    if (l.safeModeLaunchedAt) j["safeModeLaunchedAt"] = formatDate(*l.safeModeLaunchedAt);
    return j;
}

// Fields are filled into a local record that is returned only after the last one decoded, so no
// caller sees a half-filled one.
std::optional<HostRunRecord> decodeRunRecord(std::string_view text) {
    try {
        const Json doc = parseJson(text);
        const JsonObject o(doc);
        HostRunRecord r;
        r.version = o.get<std::int64_t>("version");
        r.pid = o.get<std::int32_t>("pid");
        r.launchID = o.get<std::string>("launchID");
        r.bootSession = o.get<std::string>("bootSession");
        r.executablePath = o.get<std::string>("executablePath");
        r.startedAt = date(o, "startedAt");
        r.heartbeatUptime = o.get<double>("heartbeatUptime");
        r.heartbeatAt = date(o, "heartbeatAt");
        r.cleanExit = o.get<bool>("cleanExit");
        r.curtainUp = o.get<bool>("curtainUp");
        r.safeMode = o.get<bool>("safeMode");
        r.crashLoopResetAt = optionalDate(o, "crashLoopResetAt");
        r.awayCoverUp = o.optional<bool>("awayCoverUp");
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<HostHangNote> decodeHangNote(std::string_view text) {
    try {
        const Json doc = parseJson(text);
        const JsonObject o(doc);
        HostHangNote n;
        n.launchID = o.get<std::string>("launchID");
        n.at = date(o, "at");
        n.stalledSeconds = o.get<double>("stalledSeconds");
        return n;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<WatchdogLedger> decodeLedger(std::string_view text) {
    try {
        const Json doc = parseJson(text);
        const JsonObject o(doc);
        WatchdogLedger l;
        l.version = o.get<std::int64_t>("version");
        l.bootSession = o.optional<std::string>("bootSession");
        for (const auto& s : o.get<std::vector<std::string>>("unexpectedExits")) {
            // One bad entry refuses the whole ledger; skipping it would quietly lower the count of
            // unexpected exits.
            auto t = parseDate(s);
            if (!t) return std::nullopt;
            l.unexpectedExits.push_back(*t);
        }
        l.handledLaunchID = o.optional<std::string>("handledLaunchID");
        l.relaunches = o.get<std::int64_t>("relaunches");
        l.lastRelaunchAt = optionalDate(o, "lastRelaunchAt");
        if (auto word = o.optional<std::string>("lastExit")) {
            l.lastExit = exitKindFromWord(*word);
            // Tells an unknown word apart from an absent key, which leaves lastExit unset and is
            // accepted.
            if (!l.lastExit) return std::nullopt;
        }
        l.lastExitAt = optionalDate(o, "lastExitAt");
        l.stoppedAt = optionalDate(o, "stoppedAt");
        l.safeModeLaunchedAt = optionalDate(o, "safeModeLaunchedAt");
        return l;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For example, "/opt/./x/../app//" becomes "/opt/app/" after lexically_normal and "/opt/app" once
// the trailing slash is cut.
std::string WatchdogFiles::normalized(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (p.is_relative()) {
        std::error_code ec;
        // A relative path is anchored at the working directory, or at "/" when that cannot be
        // read, so the result is absolute either way.
        auto cwd = std::filesystem::current_path(ec);
        p = (ec ? std::filesystem::path("/") : cwd) / p;
    }
    std::string s = p.lexically_normal().string();
    if (s.size() < 2) return s;
    while (s.size() >= 2 && s.back() == '/') s.pop_back();
    return s;
}

// The result names a folder on disk: any change to the constants or to the order of xor and
// multiply would leave existing records behind under the old name. Bytes are taken as unsigned so
// that those above 0x7f are not sign-extended, and the product wraps modulo 2^64.
std::uint64_t WatchdogFiles::fnv1a(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The buffer holds 16 digits and the terminator; zero padding keeps the length fixed for small
// hashes. Normalizing first gives "/opt/app" and "/opt/app/" the same folder, while a path through
// a symbolic link gets another.
std::string WatchdogFiles::folderName(std::string_view bundlePath) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx",
                  static_cast<unsigned long long>(fnv1a(normalized(bundlePath))));
    return buffer;
}

WatchdogFiles WatchdogFiles::forBundle(const std::filesystem::path& applicationSupport,
                                       std::string_view bundleIdentifier,
                                       std::string_view bundlePath) {
    return {applicationSupport / std::string(bundleIdentifier) / "Watchdog" / folderName(bundlePath)};
}

std::optional<std::string> WatchdogFiles::bundleIdentifier(std::string_view bundlePath) {
    const auto text = readWhole(std::filesystem::path(std::string(bundlePath)) / "share" / "morlane" /
                                "Info.json");
    if (!text) return std::nullopt;
    try {
        const Json doc = parseJson(*text);
        auto id = JsonObject(doc).optional<std::string>("identifier");
        // An empty identifier would vanish from the path forBundle joins, and the folder would
        // land directly under the application support folder's "Watchdog".
        if (!id || id->empty()) return std::nullopt;
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For "/opt/app/bin/helper" the folder is "/opt/app/bin" and the result "/opt/app", provided its
// Info.json yields an identifier.
std::optional<std::string> WatchdogFiles::hostBundlePath(std::string_view helperExecutable) {
    const std::filesystem::path exe(normalized(helperExecutable));
    const auto folder = exe.parent_path();
    if (folder.filename() != "bin" || folder == folder.parent_path()) return std::nullopt;
    std::string bundle = normalized(folder.parent_path().string());
    if (!bundleIdentifier(bundle)) return std::nullopt;
    return bundle;
}

namespace store {
namespace {

// Records are a few hundred bytes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

const Log& log() {
    static const Log instance("watchdog-records");
    return instance;
}

// Sorts refusals into two groups: a missing or unreadable file is left alone without a log line,
// while a link, a non-regular file or an oversized one is moved out of the way.
std::optional<std::string> readRecordFile(const std::filesystem::path& file) {
    auto read = paths::readOwnFile(file, kMaxRecordBytes);
    switch (read.refusal) {
        case paths::OwnFileRefusal::none:
            return std::move(read.contents);
        case paths::OwnFileRefusal::missing:
        case paths::OwnFileRefusal::unreadable:
            return std::nullopt;
        case paths::OwnFileRefusal::link:
        case paths::OwnFileRefusal::notRegular:
        case paths::OwnFileRefusal::tooLarge:
            break;
    }
    // Once the file is moved, later reads find it missing, so the error is logged once and not on
    // every read.
    if (const auto aside = paths::setAside(file)) {
        log().error("watchdog record {} is {}; kept aside as {}",
                    {pub(file.filename().string()), pub(std::string(paths::describe(read.refusal))),
                     pub(aside->filename().string())});
    } else {
        log().error("watchdog record {} is {} and could not be moved aside",
                    {pub(file.filename().string()), pub(std::string(paths::describe(read.refusal)))});
    }
    return std::nullopt;
}

}  // namespace

void sweepTemporaries(const WatchdogFiles& files) {
    for (const auto& file : {files.hostFile(), files.hangFile(), files.ledgerFile()}) {
        paths::sweepStaleTemporaries(file);
    }
}

bool write(const HostRunRecord& record, const std::filesystem::path& file) { return writeRecord(record, file); }
bool write(const HostHangNote& note, const std::filesystem::path& file) { return writeRecord(note, file); }
bool write(const WatchdogLedger& ledger, const std::filesystem::path& file) { return writeRecord(ledger, file); }

std::optional<HostRunRecord> readRunRecord(const std::filesystem::path& file) {
    auto text = readRecordFile(file);
    // Text that does not decode reads as nothing but stays in place until the next write replaces
    // it.
    return text ? decodeRunRecord(*text) : std::nullopt;
}
std::optional<HostHangNote> readHangNote(const std::filesystem::path& file) {
    auto text = readRecordFile(file);
    return text ? decodeHangNote(*text) : std::nullopt;
}
std::optional<WatchdogLedger> readLedger(const std::filesystem::path& file) {
    auto text = readRecordFile(file);
    return text ? decodeLedger(*text) : std::nullopt;
}
}  // namespace store

namespace process {

// The kernel ends the id with a newline, which is cut so that the value compares equal to one
// stored in a record. The fallback is a fixed word, so two failed reads also compare equal.
std::string bootSession(const std::filesystem::path& bootIdFile) {
    auto text = readWhole(bootIdFile);
    if (!text) return "unknown";
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return "unknown";
    return *text;
}

std::optional<std::string> executablePath(pid_t pid) {
    if (pid < 1) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 1) return std::nullopt;
    // readlink writes no terminator and returns the length, so the buffer is cut to exactly that
    // many bytes.
    buffer.resize(static_cast<size_t>(n));
    // "/opt/app/bin/host (deleted)" loses its last 10 characters and matches the path recorded
    // before an update.
    if (buffer.size() > kDeletedSuffix.size() && buffer.ends_with(kDeletedSuffix))
        buffer.resize(buffer.size() - kDeletedSuffix.size());
    return buffer;
}

bool isTraced(pid_t pid) {
    if (pid < 1) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            // "TracerPid:" is 10 characters long; what follows is a tab and a number, and the
            // extraction skips the tab. A tracer of 0 means that none is attached.
            std::istringstream rest(line.substr(10));
            long tracer = 0;
            return static_cast<bool>(rest >> tracer) && tracer != 0;
        }
    }
    return false;
}

}  // namespace process

}  // namespace morlane::watchdog
