#include "RemoteWatchdog/Helper/Supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

#include "Foundation/Paths.hpp"
#include "RemoteWatchdog/Helper/ProcessControl.hpp"

extern char** environ;

namespace morlane::watchdog {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec;
}

}  // namespace

std::optional<Supervisor> Supervisor::make(const std::string& executablePath, const Clock& clock) {
    auto bundle = WatchdogFiles::hostBundlePath(executablePath);
    if (!bundle) return std::nullopt;
    auto identifier = WatchdogFiles::bundleIdentifier(*bundle);
    if (!identifier) return std::nullopt;
    std::filesystem::path support;
    try {
        support = paths::applicationSupport();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Supervisor s(clock);
    s.executable_ = executablePath;
    struct stat info{};
    if (::stat(executablePath.c_str(), &info) == 0) s.identity_ = info;
    s.bundle_ = *bundle;
    s.files_ = WatchdogFiles::forBundle(support, *identifier, *bundle);
    s.bootSession_ = process::bootSession();
    s.ledger_ = store::readLedger(s.files_.ledgerFile()).value_or(WatchdogLedger{});
    return s;
}

bool Supervisor::otherInstanceRunning(pid_t recordPid) const {
    const std::string host = WatchdogFiles::normalized(bundle_ + "/bin/morlane");
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid < 1 || pid == recordPid) continue;
        struct stat info{};
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (::stat(dir.c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
        auto exe = process::executablePath(static_cast<pid_t>(pid));
        if (exe && WatchdogFiles::normalized(*exe) == host) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

void Supervisor::relaunch(bool safeMode) {
    const std::string program = bundle_ + "/bin/morlane";
    std::vector<std::string> args = {program, "--morlane-recovered"};
    if (safeMode) args.emplace_back("--morlane-safe-mode");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) log_.error("Could not relaunch the host: {}", {pub(std::strerror(rc))});
    else log_.notice("Relaunched the host as pid {}", {pub(std::to_string(pid))});
}

Supervisor::TickResult Supervisor::tick() {
    TickResult result;
    if (identity_) {
        struct stat now{};
        if (::stat(executable_.c_str(), &now) == 0 && !sameFile(now, *identity_)) {
            log_.notice("Helper was updated; exiting so the service manager starts the new version");
            result.exitForUpdate = true;
            return result;
        }
    }
    WatchdogObservation o;
    o.record = store::readRunRecord(files_.hostFile());
    o.ownedBundlePath = bundle_;
    o.bootSession = bootSession_;
    o.now = clock_->wallDate() + kUnixToReferenceDateSeconds;
    o.uptime = uptimeSeconds(*clock_);
    o.shuttingDown = shuttingDown_;
    if (o.record) {
        auto exe = process::executablePath(o.record->pid);
        o.recordProcessAlive =
            exe && WatchdogFiles::normalized(*exe) == WatchdogFiles::normalized(o.record->executablePath);
        o.recordProcessTraced = o.recordProcessAlive && process::isTraced(o.record->pid);
        o.hangKillIssued = hangKillIssuedFor_ && *hangKillIssuedFor_ == o.record->launchID;
        if (!o.recordProcessAlive && !o.record->cleanExit) {
            o.otherInstanceRunning = otherInstanceRunning(o.record->pid);
            if (auto note = store::readHangNote(files_.hangFile())) o.hangNoteLaunchID = note->launchID;
        }
        if (o.recordProcessAlive && o.record->awayCoverUp.value_or(false) && !awayCoverLogged_ &&
            o.uptime - o.record->heartbeatUptime > policy_.hangTimeout) {
            log_.notice("Host heartbeat stopped under the away cover; leaving it running");
            awayCoverLogged_ = true;
        }
    }
    const WatchdogLedger before = ledger_;
    const WatchdogDecision decision = policy_.decide(o, ledger_);
    if (ledger_ != before) store::write(ledger_, files_.ledgerFile());

    using Action = WatchdogDecision::Action;
    switch (decision.action) {
        case Action::killHungHost:
            hangKillIssuedFor_ = o.record ? std::optional(o.record->launchID) : std::nullopt;
            log_.error("Host heartbeat stopped; ending pid {} so it can be relaunched",
                       {pub(std::to_string(decision.pid))});
            killIfRunning(decision.pid, o.record ? o.record->executablePath : std::string());
            break;
        case Action::relaunch:
        case Action::relaunchInSafeMode:
            log_.error("Host ended unexpectedly ({}); relaunching", {pub(std::string(exitKindWord(decision.kind)))});
            relaunch(decision.action == Action::relaunchInSafeMode);
            break;
        case Action::stayStopped:
            log_.error("Host ended unexpectedly ({}) after a crash loop; not relaunching",
                       {pub(std::string(exitKindWord(decision.kind)))});
            break;
        case Action::nothing:
            break;
    }

    if (o.record && o.recordProcessAlive) {
        result.watch = o.record->pid;
        result.nextTickAfter = o.record->curtainUp ? 1 : 3;
    }
    return result;
}

}  // namespace morlane::watchdog
