/*
 * Keeps this launch's run record on disk and judges from the files of the previous launch how that
 * one ended. The constructor reads the old record, ledger and hang note into assessment_ and
 * prepares a new record_. Later changes go to the host file through writer_, and a timer refreshes
 * the beat, faster while a curtain or away cover is up. hangHandler works from the files instead
 * of the reporter's fields, and leaves a note that the next launch's assessment reads.
 */
#include "RemoteHost/App/HostRunRecordReporter.hpp"

#include <cmath>
#include <thread>
#include <unistd.h>

#include "Foundation/Paths.hpp"
#include "Foundation/Uuid.hpp"
#include "Platform/Session/LinuxScreenLocker.hpp"

namespace morlane {

namespace {

using watchdog::HostRunRecord;
using watchdog::WatchdogFiles;

constexpr auto kCalmBeat = std::chrono::seconds(10);
// Used while the curtain or the away cover is up; scheduleHeartbeat chooses between the two.
constexpr auto kWatchfulBeat = std::chrono::seconds(1);
// The lock's answer is polled this many times after the first question, 0.1 s apart.
constexpr int kLockPolls = 20;

// Clock counts from the reference date, the records from the Unix epoch; toWallDate converts the
// other way.
double unixNow(const Clock& clock) { return clock.wallDate() + kUnixToReferenceDateSeconds; }

std::optional<double> toWallDate(std::optional<watchdog::WallTime> unix) {
    if (!unix) return std::nullopt;
    return *unix - kUnixToReferenceDateSeconds;
}

// Both values must match before the hang handler may act on a record: a file rewritten by another
// launch fails the test.
bool belongsTo(const std::optional<HostRunRecord>& record, const std::string& launchID, const std::string& bootSession) {
    return record && record->launchID == launchID && record->bootSession == bootSession;
}

}  // namespace

// The old record must be read before the first persist, which overwrites the same file. The
// constructor itself neither writes the new record nor starts the heartbeat.
HostRunRecordReporter::HostRunRecordReporter(Executor& main, const Clock& clock, Facts facts)
    : main_(main), clock_(clock), files_(std::move(facts.files)) {
    watchdog::store::sweepTemporaries(files_);
    const auto previous = watchdog::store::readRunRecord(files_.hostFile());
    const auto ledger = watchdog::store::readLedger(files_.ledgerFile());
    const auto hang = watchdog::store::readHangNote(files_.hangFile());
    const bool running = previous && stillRunning(*previous, facts.pid, facts.executableOf);
    assessment_ = assess(previous, running, ledger, hang, facts.bootSession, facts.safeModeArgument);

    launchedAt_ = clock_.uptimeSeconds();
    record_.pid = static_cast<std::int32_t>(facts.pid);
    record_.launchID = Uuid::random().uppercaseString();
    record_.bootSession = facts.bootSession;
    record_.executablePath = facts.executablePath;
    record_.startedAt = std::floor(unixNow(clock_));
    record_.beat(clock_);
    record_.safeMode = assessment_.safeMode;
    // Carried over so that a resume outlives this launch. Without it, the next launch in the same
    // boot would find the ledger's stop with no later reset and enter safe mode again.
    if (previous) record_.crashLoopResetAt = previous->crashLoopResetAt;
    // Still marked as up until setAwayCoverUp says otherwise, so a launch that dies early passes
    // the fact on to the next one.
    if (assessment_.awayCoverWasUp) record_.awayCoverUp = true;
}

HostRunRecordReporter::~HostRunRecordReporter() {
    if (timer_) timer_->stop();
}

// Returns null when any part of the file locations cannot be worked out, so callers must be ready
// to run without a reporter.
std::shared_ptr<HostRunRecordReporter> HostRunRecordReporter::live(Executor& main, bool safeModeArgument,
                                                                   const std::string& executable) {
    std::string exe = executable;
    // This link names a different program in each process that reads it, so the record needs the
    // resolved path.
    if (exe == "/proc/self/exe") {
        const auto own = watchdog::process::executablePath(::getpid());
        if (!own) return nullptr;
        exe = *own;
    }
    // The helper computes the same install folder from its own path beside ours.
    const auto bundle = WatchdogFiles::hostBundlePath(exe);
    if (!bundle) return nullptr;
    const auto identifier = WatchdogFiles::bundleIdentifier(*bundle);
    if (!identifier) return nullptr;
    std::filesystem::path support;
    try {
        support = paths::applicationSupport();
    } catch (const std::exception&) {
        return nullptr;
    }
    if (support.empty()) return nullptr;
    Facts facts;
    facts.files = WatchdogFiles::forBundle(support, *identifier, *bundle);
    facts.executablePath = exe;
    facts.bootSession = watchdog::process::bootSession();
    facts.pid = ::getpid();
    facts.safeModeArgument = safeModeArgument;
    return std::make_shared<HostRunRecordReporter>(main, Clock::system(), std::move(facts));
}

bool HostRunRecordReporter::stillRunning(const HostRunRecord& previous, pid_t ownPid,
                                         const std::function<std::optional<std::string>(pid_t)>& executableOf) {
    // Our own pid in the old record means that the number was reused and the earlier process is
    // gone.
    if (previous.pid == ownPid) return false;
    const auto path = executableOf(previous.pid);
    // A live pid alone proves nothing, since another program may have received it; the executable
    // must match too.
    return path && WatchdogFiles::normalized(*path) == WatchdogFiles::normalized(previous.executablePath);
}

// Uses nothing but its arguments. A record from an earlier boot counts neither as a crash nor as a
// cover left up, and a previous host that is still running has not ended.
HostLaunchAssessment HostRunRecordReporter::assess(const std::optional<HostRunRecord>& previous, bool previousStillRunning,
                                                   const std::optional<watchdog::WatchdogLedger>& ledger,
                                                   const std::optional<watchdog::HostHangNote>& hang,
                                                   const std::string& bootSession, bool safeModeArgument) {
    HostLaunchAssessment a;
    const bool endedThisBoot = previous && previous->bootSession == bootSession && !previousStillRunning;
    a.awayCoverWasUp = endedThisBoot && previous->awayCoverUp.value_or(false);
    a.recoveredFromUnexpectedExit = endedThisBoot && !previous->cleanExit;
    if (a.recoveredFromUnexpectedExit)
        a.previousExit = hang && hang->launchID == previous->launchID ? "hang" : "crash";
    const bool stoppedThisBoot = ledger && ledger->bootSession && *ledger->bootSession == bootSession && ledger->stoppedAt;
    // With a stop at 1000, a reset at 1200 lifts safe mode, while a reset at 900 belongs to an
    // older stop and does not. A safe mode argument wins in either case.
    const bool resumedSince = previous && previous->crashLoopResetAt && ledger && ledger->stoppedAt &&
                              *previous->crashLoopResetAt > *ledger->stoppedAt;
    a.safeMode = safeModeArgument || (stoppedThisBoot && !resumedSince);
    return a;
}

// The writer gets a copy, so record_ can go on changing on the main executor while the file is
// written.
void HostRunRecordReporter::persist() {
    writer_.async([copy = record_, file = files_.hostFile()] { watchdog::store::write(copy, file); });
}

// An empty block is enough: it runs after the writes queued before it, and sync waits for it.
void HostRunRecordReporter::flush() {
    writer_.sync([] {});
}

void HostRunRecordReporter::beat() {
    record_.beat(clock_);
    persist();
}

// Replaces the timer, so the next beat counts from now. With either the curtain or the cover up
// the interval is 1 s, with both down 10 s.
void HostRunRecordReporter::scheduleHeartbeat() {
    if (timer_) timer_->stop();
    const bool watchful = record_.curtainUp || record_.awayCoverUp.value_or(false);
    interval_ = watchful ? std::chrono::nanoseconds(kWatchfulBeat) : std::chrono::nanoseconds(kCalmBeat);
    // The timer dies with the reporter, on this same executor, so the tick may use `this`.
    timer_ = RepeatingTimer::start(main_, *interval_, [this] { beat(); });
}

// Affects the record and later launches; assessment_ keeps what was decided at startup.
void HostRunRecordReporter::resetCrashLoop(double wallDate) {
    record_.crashLoopResetAt = std::floor(wallDate + kUnixToReferenceDateSeconds);
    record_.safeMode = false;
    persist();
}

void HostRunRecordReporter::setCurtainUp(bool up) {
    if (record_.curtainUp == up) return;
    record_.curtainUp = up;
    record_.beat(clock_);
    persist();
    scheduleHeartbeat();
}

// The write is waited for and record_ changes only once it succeeded, because the hang handler
// learns about the cover from the file. On false, the record and the heartbeat stay as they were.
bool HostRunRecordReporter::setAwayCoverUp(bool up) {
    HostRunRecord copy = record_;
    copy.awayCoverUp = up;
    copy.beat(clock_);
    bool written = false;
    writer_.sync([&] { written = watchdog::store::write(copy, files_.hostFile()); });
    if (!written) return false;
    record_ = std::move(copy);
    scheduleHeartbeat();
    return true;
}

void HostRunRecordReporter::markCleanExit() {
    // Stopped first, so that no further beat is queued behind the final record.
    if (timer_) timer_->stop();
    timer_.reset();
    interval_.reset();
    record_.cleanExit = true;
    record_.curtainUp = false;
    // Fills in a missing value only. A cover still marked as up stays so, and assess reports it at
    // the next launch even after a clean exit.
    if (!record_.awayCoverUp) record_.awayCoverUp = false;
    // Waits for the write, since the process may end right after this returns.
    writer_.sync([copy = record_, file = files_.hostFile()] { watchdog::store::write(copy, file); });
}

std::optional<HostWatchdogLedgerFacts> HostRunRecordReporter::ledger() const {
    const auto ledger = watchdog::store::readLedger(files_.ledgerFile());
    if (!ledger) return std::nullopt;
    HostWatchdogLedgerFacts facts;
    facts.bootSession = ledger->bootSession;
    facts.relaunches = ledger->relaunches;
    if (ledger->lastExit) facts.lastExit = std::string(watchdog::exitKindWord(*ledger->lastExit));
    facts.lastExitAt = toWallDate(ledger->lastExitAt);
    facts.stoppedAt = toWallDate(ledger->stoppedAt);
    return facts;
}

// The returned function owns copies of the paths and ids, so it needs neither the reporter nor its
// thread.
std::function<bool(double)> HostRunRecordReporter::hangHandler() {
    return hangHandler(files_, record_.launchID, record_.bootSession, systemHangCalls(), Clock::system());
}

// The function returns false when it leaves the host running. `clock` is captured by reference and
// must outlive it.
std::function<bool(double)> HostRunRecordReporter::hangHandler(const WatchdogFiles& files, std::string launchID,
                                                               std::string bootSession, HangCalls calls,
                                                               const Clock& clock) {
    return [files, launchID = std::move(launchID), bootSession = std::move(bootSession), calls = std::move(calls),
            &clock](double stalledSeconds) {
        const auto record = watchdog::store::readRunRecord(files.hostFile());
        if (!belongsTo(record, launchID, bootSession)) return false;
        if (record->awayCoverUp.value_or(false)) {
            // The cover hides the desktop; ending the host would leave it open. Lock first.
            calls.requestLock();
            // One question at once, then up to 20 more after 0.1 s each: about 2 s of waiting in
            // all, plus the time the answers take.
            bool locked = calls.isLocked();
            for (int poll = 0; !locked && poll < kLockPolls; ++poll) {
                calls.wait(0.1);
                locked = calls.isLocked();
            }
            // Without a confirmed lock the stalled host is kept, since its cover is still hiding
            // the desktop.
            if (!locked) return false;
        }
        // Read again because the wait for the lock may have taken seconds, in which another launch
        // can have replaced the record.
        if (!belongsTo(watchdog::store::readRunRecord(files.hostFile()), launchID, bootSession)) return false;
        watchdog::HostHangNote note{launchID, std::floor(unixNow(clock)), stalledSeconds};
        // Must come before terminate. The launch id in the note is what makes assess report "hang"
        // instead of "crash".
        watchdog::store::write(note, files.hangFile());
        calls.terminate();
        return true;
    };
}

HostRunRecordReporter::HangCalls HostRunRecordReporter::systemHangCalls() {
    const ScreenLockCalls lock = systemScreenLockCalls(100'000);
    HangCalls calls;
    calls.requestLock = lock.requestLock;
    calls.isLocked = lock.isLocked;
    calls.wait = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    // _exit runs no destructors or exit handlers, which could block on the stalled thread.
    // markCleanExit is not called on this path, so the exit counts as unexpected.
    calls.terminate = [] { ::_exit(3); };
    return calls;
}

}  // namespace morlane
