/*
 * Watches one installed host in repeated ticks. Each tick builds an observation from the host's
 * run record, its process and the clock, lets the policy decide and update the ledger, saves a
 * changed ledger and then carries out the decision. A relaunch is only queued by the tick;
 * runDueRelaunch performs it later, so the loop has to call both. What is remembered between ticks
 * is tied to one launch or pid, so a new host starts with a clean slate.
 */
#include "RemoteWatchdog/Helper/Supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

#include "Foundation/Paths.hpp"
#include "RemoteWatchdog/Helper/ProcessControl.hpp"

extern char** environ;

namespace morlane::watchdog {

namespace {

// Variables of the live host that a relaunch started by the user's service manager may lack.
bool handedOn(std::string_view entry) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = entry.substr(0, eq);
    for (std::string_view exact : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "LANG",
                                   "LANGUAGE", "LC_ALL"})
        if (name == exact) return true;
    return name.starts_with("XDG_SESSION_") || name.starts_with("LC_");
}

// Entries in this file are separated by NUL bytes, hence the getline delimiter. A process that is
// gone or unreadable gives an empty list.
std::vector<std::string> environmentOf(pid_t pid) {
    std::vector<std::string> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (handedOn(entry)) out.push_back(entry);
    return out;
}

// Replacing a file by rename gives it a new inode, and rewriting it in place changes its
// modification time, so either one shows up as a different file.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec;
}

}  // namespace

std::unique_ptr<Supervisor> Supervisor::make(const std::string& executablePath, const Clock& clock) {
    auto bundle = WatchdogFiles::hostBundlePath(executablePath);
    if (!bundle) return nullptr;
    auto identifier = WatchdogFiles::bundleIdentifier(*bundle);
    if (!identifier) return nullptr;
    std::filesystem::path support;
    try {
        support = paths::applicationSupport();
    } catch (const std::exception&) {
        return nullptr;
    }
    std::unique_ptr<Supervisor> made(new Supervisor(clock));
    Supervisor& s = *made;
    s.executable_ = executablePath;
    struct stat info{};
    // If this fails, identity_ stays empty and tick skips its check for an updated helper.
    if (::stat(executablePath.c_str(), &info) == 0) s.identity_ = info;
    s.bundle_ = *bundle;
    s.files_ = WatchdogFiles::forBundle(support, *identifier, *bundle);
    s.bootSession_ = process::bootSession();
    store::sweepTemporaries(s.files_);
    // Without a readable ledger the count starts empty, and the policy stamps it with the current
    // boot on the first tick.
    s.ledger_ = store::readLedger(s.files_.ledgerFile()).value_or(WatchdogLedger{});
    // The hooks keep a raw pointer. It stays valid because the object lives on the heap, does not
    // move when the unique_ptr is returned, and owns the relauncher that holds the hooks.
    Supervisor* self = made.get();
    s.relauncher_ = std::make_unique<Relauncher>(Relauncher::Hooks{
        [self](const std::vector<std::string>& arguments) { return self->spawnHost(arguments); },
        [self] { return self->otherInstanceRunning(0); },
        [self](const std::string& line) { self->log_.error("{}", {pub(line)}); }});
    s.log_.notice("Watching {}", {pub(s.bundle_)});
    return made;
}

// Looks through /proc for a process of this user that runs this bundle's host program, leaving out
// recordPid. Passing 0, as the relauncher's hook does, leaves out nothing, since pids below 1 are
// skipped anyway. If /proc cannot be opened the answer is false.
bool Supervisor::otherInstanceRunning(pid_t recordPid) const {
    const std::string host = WatchdogFiles::normalized(bundle_ + "/bin/morlane");
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // A name such as "self" is not a number, so strtol stops at its first letter and the entry
        // is skipped.
        if (*end != '\0' || pid < 1 || pid == recordPid) continue;
        struct stat info{};
        const std::string dir = std::string("/proc/") + entry->d_name;
        // A process may end between readdir and stat; it is then passed over like one of another
        // user.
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

int Supervisor::spawnHost(const std::vector<std::string>& arguments) {
    const std::string program = bundle_ + "/bin/morlane";
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in args, so args must not change until the spawn has
    // returned. The same holds for envp and env below.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Our own environment, overlaid with the last live host's display and session variables.
    std::map<std::string, std::string> env;
    // The map is keyed by variable name and holds the whole "NAME=value" entry, so a later put
    // replaces an earlier one. The host's DISPLAY therefore wins over ours, and no name appears
    // twice.
    const auto put = [&](std::string entry) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = std::move(entry);
    };
    for (char** e = environ; *e != nullptr; ++e) put(*e);
    for (const auto& e : hostEnvironment_) put(e);
    std::vector<char*> envp;
    for (auto& [name, entry] : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A signal mask survives exec; with an empty one the host does not inherit signals the helper
    // has blocked.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals also stay ignored across exec, so these two are put back to their default
    // action for the host.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawn_file_actions_init(&actions);
    // Standard input from /dev/null, output to ours (the journal under the service manager), and
    // nothing else: descriptors we inherited without close-on-exec stay behind.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, which is the form the
    // relauncher passes to strerror.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc == 0) log_.notice("Relaunched the host as pid {}", {pub(std::to_string(pid))});
    return rc;
}

void Supervisor::runDueRelaunch() { relauncher_->runDue(uptimeSeconds(*clock_), shuttingDown_); }

Supervisor::TickResult Supervisor::tick() {
    TickResult result;
    if (identity_) {
        struct stat now{};
        // A failed stat, as when the file is briefly absent during a replacement, is not taken for
        // an update; the next tick looks again.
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
    // Heartbeat silence and relaunch delays are measured in uptime, so setting the wall clock does
    // not disturb them. Wall time serves the ledger's timestamps.
    o.uptime = uptimeSeconds(*clock_);
    // A queued relaunch is reported as a shutdown too, so the policy makes no second decision
    // while the first is still being carried out.
    o.shuttingDown = shuttingDown_ || relauncher_->inFlight();
    if (o.record) {
        auto exe = process::executablePath(o.record->pid);
        // The pid alone proves nothing, since it may have been reused; the process counts as the
        // host only if it runs the recorded executable.
        o.recordProcessAlive =
            exe && WatchdogFiles::normalized(*exe) == WatchdogFiles::normalized(o.record->executablePath);
        o.recordProcessTraced = o.recordProcessAlive && process::isTraced(o.record->pid);
        // Read while the host lives, because its /proc entry disappears with it, and only once for
        // each new pid.
        if (o.recordProcessAlive && environmentOf_ != o.record->pid) {
            hostEnvironment_ = environmentOf(o.record->pid);
            environmentOf_ = o.record->pid;
        }
        o.hangKillIssued = hangKillIssuedFor_ && *hangKillIssuedFor_ == o.record->launchID;
        // The scan of /proc and the hang note matter only after an unexpected exit, so other ticks
        // are spared the work.
        if (!o.recordProcessAlive && !o.record->cleanExit) {
            o.otherInstanceRunning = otherInstanceRunning(o.record->pid);
            if (auto note = store::readHangNote(files_.hangFile())) o.hangNoteLaunchID = note->launchID;
        }
        if (o.recordProcessAlive && o.record->awayCoverUp.value_or(false) &&
            awayCoverLoggedFor_ != o.record->launchID && o.uptime - o.record->heartbeatUptime > policy_.hangTimeout) {
            log_.notice("Host heartbeat stopped under the away cover; leaving it running");
            awayCoverLoggedFor_ = o.record->launchID;
        }
    }
    const WatchdogLedger before = ledger_;
    const WatchdogDecision decision = policy_.decide(o, ledger_);
    // Saved before the action is carried out, so a helper restarted in between finds this exit
    // already marked as handled.
    if (ledger_ != before) store::write(ledger_, files_.ledgerFile());

    using Action = WatchdogDecision::Action;
    switch (decision.action) {
        case Action::killHungHost:
            // Remembered by launch, so later ticks do not order a second kill and the policy
            // classes the coming exit as a hang.
            hangKillIssuedFor_ = o.record ? std::optional(o.record->launchID) : std::nullopt;
            log_.error("Host heartbeat stopped; ending pid {} so it can be relaunched",
                       {pub(std::to_string(decision.pid))});
            killIfRunning(decision.pid, o.record ? o.record->executablePath : std::string());
            break;
        case Action::relaunch:
        case Action::relaunchInSafeMode:
            log_.error(decision.action == Action::relaunch
                           ? "Host ended unexpectedly ({}); relaunching"
                           : "Host ended unexpectedly ({}) again; stopping after repeated crashes",
                       {pub(std::string(exitKindWord(decision.kind)))});
            // Three attempts, counted from this tick's uptime. If each spawn fails at once and the
            // steps run on time, they fall 1, 7 and 13 s after the tick.
            relauncher_->launch(decision.action == Action::relaunchInSafeMode
                                    ? std::vector<std::string>{"--morlane-recovered", "--morlane-safe-mode"}
                                    : std::vector<std::string>{"--morlane-recovered"},
                                3, o.uptime, shuttingDown_);
            break;
        case Action::stayStopped:
            log_.error("Host ended ({}) while stopped after repeated crashes; not relaunching",
                       {pub(std::string(exitKindWord(decision.kind)))});
            break;
        case Action::nothing:
            break;
    }

    // This includes the tick that has just sent a kill, so the loop is still given the pid whose
    // exit it should wait for. Without a live host the defaults stand: 2 s and no pid.
    if (o.record && o.recordProcessAlive) {
        result.watch = o.record->pid;
        result.nextTickAfter = o.record->curtainUp ? 1 : 3;
    }
    return result;
}

}  // namespace morlane::watchdog
