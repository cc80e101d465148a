// The run record the application keeps for the watchdog helper: what a launch learns from the
// previous run's files, the heartbeat, the state changes, the clean exit and the hang handler.
// The files are read back with jq.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostRunRecordReporter.hpp"
#include "tests/Support/CommandSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using watchdog::HostHangNote;
using watchdog::HostRunRecord;
using watchdog::WatchdogFiles;
using watchdog::WatchdogLedger;

// Stands for the current boot in these tests: a record or ledger that carries this string belongs
// to this boot, one with a different string to another.
constexpr const char* kBoot = "5f1c1f0e-0000-4000-8000-000000000001";
constexpr double kT = 1'700'000'000;  // a Unix time

// Reads in binary, so two results can be compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The filter is put between single quotes for the shell, so it must not contain one itself. Error
// output is merged into the result, so when jq fails the assertion shows its message behind a
// prefix that no expected value has.
std::string jq(const std::string& filter, const std::filesystem::path& file) {
    int status = 0;
    std::string out = testing::runCommand("jq -c '" + filter + "' '" + file.string() + "' 2>&1", &status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "jq failed: " + out;
}

// The base that the tests vary: this boot, no cover, and by default no clean exit, which reads as
// a crash. Its process id differs from the 42 and 4242 that the tests use for the current process.
HostRunRecord previousRecord(bool cleanExit = false) {
    HostRunRecord r;
    r.pid = 999'999;
    r.launchID = "11111111-2222-4333-8444-555555555555";
    r.bootSession = kBoot;
    r.executablePath = "/opt/morlane/bin/morlane";
    r.startedAt = kT;
    r.heartbeatAt = kT;
    r.heartbeatUptime = 50;
    r.cleanExit = cleanExit;
    return r;
}

TEST(HostRunRecordReporter, AssessesThePreviousRun) {
    // One launch: what the previous run left behind, and what the new one concludes. An empty
    // expected value means an ordinary start, with nothing recovered, no safe mode and no cover.
    struct Case {
        const char* name;
        std::optional<HostRunRecord> previous;
        bool running = false;
        std::optional<WatchdogLedger> ledger = {};
        std::optional<HostHangNote> hang = {};
        bool argument = false;
        HostLaunchAssessment expected = {};
    };
    auto covered = previousRecord();
    covered.awayCoverUp = true;
    // Copied from the covered record and paired with a hang note of the same launch, so its row
    // shows that a change of boot cancels the crash, the hang and the cover together.
    auto otherBoot = covered;
    otherBoot.bootSession = "another-boot";
    auto cleanCovered = previousRecord(true);
    cleanCovered.awayCoverUp = true;
    WatchdogLedger stopped;
    stopped.bootSession = kBoot;
    stopped.stoppedAt = kT + 100;
    auto stoppedElsewhere = stopped;
    stoppedElsewhere.bootSession = "another-boot";
    // The stop lies at kT + 100, and the two resets at kT + 200 and kT + 50 on either side of it.
    // Only the later one lifts safe mode.
    auto resumedAfter = previousRecord(true);
    resumedAfter.crashLoopResetAt = kT + 200;
    auto resumedBefore = previousRecord(true);
    resumedBefore.crashLoopResetAt = kT + 50;
    // The notes differ in launch ID. Only the one that names the previous record's launch turns
    // "crash" into "hang"; the other is left over from an earlier run and changes nothing.
    const HostHangNote ownHang{previousRecord().launchID, kT + 1, 5};
    const HostHangNote olderHang{"00000000-2222-4333-8444-555555555555", kT - 100, 5};

    // Safe mode has two independent sources: a stop in this boot with no later reset, and the
    // launch argument, which holds even after a resume. A clean exit rules out recovery but still
    // reports a cover that was left up.
    const std::vector<Case> cases{
        {"no previous record", std::nullopt},
        {"another boot", otherBoot, false, {}, ownHang, false, {}},
        {"still running (a second instance)", covered, true, {}, {}, false, {}},
        {"crash", previousRecord(), false, {}, {}, false, {true, "crash", false, false}},
        {"hang of that launch", previousRecord(), false, {}, ownHang, false, {true, "hang", false, false}},
        {"hang note of an older launch", previousRecord(), false, {}, olderHang, false, {true, "crash", false, false}},
        {"crash under the cover", covered, false, {}, {}, false, {true, "crash", false, true}},
        {"clean exit under the cover", cleanCovered, false, {}, {}, false, {false, {}, false, true}},
        {"stopped in this boot", previousRecord(true), false, stopped, {}, false, {false, {}, true, false}},
        {"stopped in another boot", previousRecord(true), false, stoppedElsewhere, {}, false, {}},
        {"stopped, no record", std::nullopt, false, stopped, {}, false, {false, {}, true, false}},
        {"resumed after the stop", resumedAfter, false, stopped, {}, false, {}},
        {"reset before the stop", resumedBefore, false, stopped, {}, false, {false, {}, true, false}},
        {"the argument", std::nullopt, false, {}, {}, true, {false, {}, true, false}},
        {"the argument after a resume", resumedAfter, false, stopped, {}, true, {false, {}, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is passed in as values, so the table needs no files and no live process.
        const auto a = HostRunRecordReporter::assess(c.previous, c.running, c.ledger, c.hang, kBoot, c.argument);
        EXPECT_EQ(a.recoveredFromUnexpectedExit, c.expected.recoveredFromUnexpectedExit);
        EXPECT_EQ(a.previousExit, c.expected.previousExit);
        EXPECT_EQ(a.safeMode, c.expected.safeMode);
        EXPECT_EQ(a.awayCoverWasUp, c.expected.awayCoverWasUp);
    }
}

// The second argument is the current process's own id, and the third looks up which program runs
// under an id. A match needs a different id and the recorded executable.
TEST(HostRunRecordReporter, APreviousRunStillRunsOnlyAsTheSameProgramUnderAnotherId) {
    auto previous = previousRecord();
    // The same program as the recorded path, spelled with a detour and a trailing slash. A plain
    // string comparison would miss it, and a second instance would be taken for a crash.
    const auto same = [](pid_t) -> std::optional<std::string> { return "/opt/morlane/bin/../bin/morlane/"; };
    const auto other = [](pid_t) -> std::optional<std::string> { return "/usr/bin/bash"; };
    const auto gone = [](pid_t) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_TRUE(HostRunRecordReporter::stillRunning(previous, 42, same));
    EXPECT_FALSE(HostRunRecordReporter::stillRunning(previous, 42, other));  // the id was reused
    EXPECT_FALSE(HostRunRecordReporter::stillRunning(previous, 42, gone));
    EXPECT_FALSE(HostRunRecordReporter::stillRunning(previous, previous.pid, same));  // this process
}

// Gives each test its own temporary folder. Files of a previous run must be written before make(),
// because the reporter offers its assessment of them as soon as it exists.
class HostRunRecordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/morlane-run-record-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        files_ = WatchdogFiles::forBundle(root_, "com.tavrel.Quillbox.RemoteHost", "/opt/morlane");
    }
    void TearDown() override {
        // The order matters: the folder is deleted only after the fixture has let go of the
        // reporter that writes into it.
        reporter_.reset();
        std::filesystem::remove_all(root_);
    }

    // Builds the reporter of a new launch and replaces the one before, so a reference returned
    // earlier must not be used after a second call.
    HostRunRecordReporter& make(bool safeModeArgument = false) {
        HostRunRecordReporter::Facts facts;
        facts.files = files_;
        facts.executablePath = "/opt/morlane/bin/morlane";
        facts.bootSession = kBoot;
        facts.pid = 4242;
        facts.safeModeArgument = safeModeArgument;
        // No program is found under any id, so the previous run counts as ended whatever happens
        // to run on the test machine.
        facts.executableOf = [](pid_t) { return std::nullopt; };
        reporter_ = std::make_shared<HostRunRecordReporter>(main_, main_.clock(), std::move(facts));
        return *reporter_;
    }
    // The raw bytes of the record, for checks that parsing would hide, such as key order and
    // whitespace.
    std::string host() {
        reporter_->flush();
        return slurp(files_.hostFile());
    }
    // A jq reading of "host.json" once every queued write has landed.
    std::string field(const std::string& filter) {
        reporter_->flush();
        return jq(filter, files_.hostFile());
    }

    std::filesystem::path root_;
    WatchdogFiles files_;
    // Declared before the reporter that is built on it and its clock. Members are destroyed in
    // reverse order, so the executor outlives the reporter.
    ManualExecutor main_;
    std::shared_ptr<HostRunRecordReporter> reporter_;
};

TEST_F(HostRunRecordFiles, WritesTheRunRecordOnlyWhenPersistedInTheCanonicalFormInAPrivateFolder) {
    auto previous = previousRecord();
    previous.awayCoverUp = true;
    // kT is 22:13:20 UTC on 14 November 2023, so this reset must reappear as 22:13:27 in the new
    // launch's record. It and the cover flag are the two values carried over.
    previous.crashLoopResetAt = kT + 7;
    ASSERT_TRUE(watchdog::store::write(previous, files_.hostFile()));
    // Names the launch of the record above, which is why the assessment below says "hang" and not
    // "crash".
    ASSERT_TRUE(watchdog::store::write(HostHangNote{previous.launchID, kT + 3, 6.5}, files_.hangFile()));
    auto& reporter = make();
    reporter.flush();
    EXPECT_EQ(watchdog::store::readRunRecord(files_.hostFile()), previous);  // the initializer writes nothing

    EXPECT_TRUE(reporter.assessment().recoveredFromUnexpectedExit);
    EXPECT_EQ(reporter.assessment().previousExit, "hang");
    EXPECT_TRUE(reporter.assessment().awayCoverWasUp);
    reporter.persist();
    const std::string text = host();
    // Values of the new launch stand beside the two carried over. The start and the heartbeat are
    // equal because the manual clock has not moved.
    EXPECT_EQ(jq(R"(.version==1 and .cleanExit==false and .curtainUp==false and .safeMode==false and .pid==4242 and )"
                 R"((.launchID|test("^[0-9A-F-]{36}$")) and .awayCoverUp==true and .crashLoopResetAt=="2023-11-14T22:13:27Z" )"
                 R"(and (.startedAt|test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")) )"
                 R"(and .startedAt==.heartbeatAt and .bootSession==")" + std::string(kBoot) + R"(")",
                 files_.hostFile()),
              "true");
    EXPECT_NE(reporter.record().launchID, previous.launchID);
    // Keys sorted, no whitespace: the same bytes jq writes sorted and compact (our "\/" aside).
    std::string canonical = testing::runCommand("jq -cS . '" + files_.hostFile().string() + "'");
    if (!canonical.empty() && canonical.back() == '\n') canonical.pop_back();
    std::string ours = text;
    // Drops the backslash of each escaped slash, so "\/opt" becomes "/opt" as jq writes it. Each
    // pass removes one escape, so the loop ends.
    for (auto at = ours.find("\\/"); at != std::string::npos; at = ours.find("\\/")) ours.erase(at, 1);
    EXPECT_EQ(ours, canonical);
    struct stat info {};
    ASSERT_EQ(::stat(files_.directory.c_str(), &info), 0);
    // The mask leaves out the file type bits. What remains must give access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The interval is ten seconds normally, one second under the curtain, and absent after the clean
// exit. Time moves only through advance(), so each beat falls on an exact second.
TEST_F(HostRunRecordFiles, HeartbeatFollowsTheCurtainAndStopsAtTheCleanExit) {
    auto& reporter = make();
    reporter.persist();
    reporter.scheduleHeartbeat();
    EXPECT_EQ(reporter.heartbeatInterval(), std::chrono::seconds(10));
    const double firstUptime = reporter.record().heartbeatUptime;
    // One second short of the interval nothing may change; the tenth second brings the beat, in
    // memory and on disk.
    main_.advance(std::chrono::seconds(9));
    EXPECT_EQ(reporter.record().heartbeatUptime, firstUptime);
    main_.advance(std::chrono::seconds(1));
    EXPECT_EQ(reporter.record().heartbeatUptime, firstUptime + 10);
    EXPECT_EQ(std::stod(field(".heartbeatUptime")), firstUptime + 10);

    reporter.setCurtainUp(true);
    EXPECT_EQ(reporter.heartbeatInterval(), std::chrono::seconds(1));
    // No time has passed since the call, so the change of state itself caused this write and not a
    // heartbeat.
    EXPECT_EQ(field(".curtainUp"), "true");
    main_.advance(std::chrono::seconds(1));
    // Ten seconds from the slow beat plus one from the fast beat.
    EXPECT_EQ(std::stod(field(".heartbeatUptime")), firstUptime + 11);
    reporter.setCurtainUp(false);
    EXPECT_EQ(reporter.heartbeatInterval(), std::chrono::seconds(10));

    // Raised again so that the clean exit has a curtain to clear and a fast heartbeat to stop.
    reporter.setCurtainUp(true);
    reporter.markCleanExit();  // synchronous: on disk when it returns
    EXPECT_EQ(jq("[.cleanExit, .curtainUp, .awayCoverUp]", files_.hostFile()), "[true,false,false]");
    const std::string after = slurp(files_.hostFile());
    // Long enough for thirty fast beats or three slow ones. Identical bytes show that none of them
    // wrote, as a late beat could otherwise overwrite the clean exit.
    main_.advance(std::chrono::seconds(30));
    reporter.flush();
    EXPECT_EQ(slurp(files_.hostFile()), after);
    EXPECT_EQ(reporter.heartbeatInterval(), std::nullopt);
}

TEST_F(HostRunRecordFiles, TheAwayCoverGoesUpOnlyWhenItsRecordIsOnDisk) {
    auto& reporter = make();
    reporter.persist();
    reporter.scheduleHeartbeat();
    EXPECT_TRUE(reporter.setAwayCoverUp(true));
    EXPECT_EQ(jq(".awayCoverUp", files_.hostFile()), "true");  // no flush: the answer waited for it
    EXPECT_EQ(reporter.heartbeatInterval(), std::chrono::seconds(1));
    EXPECT_TRUE(reporter.setAwayCoverUp(false));
    EXPECT_EQ(reporter.heartbeatInterval(), std::chrono::seconds(10));

    // The folder cannot be written (a file stands in its place, which refuses root too): the cover
    // stays down, record and heartbeat as they were.
    reporter.flush();
    // The flush has emptied the queue and the manual clock stands still, so no write can bring the
    // folder back before the file takes its place.
    std::filesystem::remove_all(files_.directory);
    std::ofstream(files_.directory) << "in the way";
    EXPECT_FALSE(reporter.setAwayCoverUp(true));
    EXPECT_EQ(reporter.record().awayCoverUp, false);
    EXPECT_EQ(reporter.heartbeatInterval(), std::chrono::seconds(10));
}

TEST_F(HostRunRecordFiles, ResumingAfterACrashLoopStopClearsSafeModeInTheRecord) {
    WatchdogLedger stopped;
    stopped.bootSession = kBoot;
    stopped.stoppedAt = kT;
    ASSERT_TRUE(watchdog::store::write(stopped, files_.ledgerFile()));
    auto& reporter = make();
    EXPECT_TRUE(reporter.assessment().safeMode);
    // The new record takes over safe mode from the assessment, and the reset below has to clear it
    // there.
    EXPECT_TRUE(reporter.record().safeMode);
    const auto ledger = reporter.ledger();
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->stoppedAt, kT - kUnixToReferenceDateSeconds);  // the model's wall dates
    reporter.resetCrashLoop(main_.clock().wallDate());
    // The clock counts from the reference date and jq from the Unix epoch, so the offset is added
    // back. The cast drops fractions, which the whole seconds in the file cannot hold.
    EXPECT_EQ(field("[.safeMode, (.crashLoopResetAt|fromdateiso8601)]"),
              "[false," + std::to_string(static_cast<long long>(main_.clock().wallDate() + kUnixToReferenceDateSeconds)) +
                  "]");
}

// The handler compares the record on disk with its launch and boot, locks first if the cover is
// up, compares again, and only then writes the note and terminates. Its result says whether it got
// that far.
TEST_F(HostRunRecordFiles, TheHangHandlerNotesTheHangOnlyForItsOwnLaunchAndAfterLockingACoveredComputer) {
    struct Case {
        const char* name;
        std::function<void(HostRunRecord&)> edit;  // of the launch's record before the hang; none: no file
        int locksAfterAsks;                        // isLocked answers true from this question on; 0: never
        bool replacedWhileLocking = false;
        bool handled;
        int asks;
    };
    // A lock that never comes is asked about 21 times before the handler gives up. In the last row
    // the lock is confirmed at once, but the record then belongs to another launch, so nothing is
    // noted.
    const std::vector<Case> cases{
        {"no run record", nullptr, 0, false, false, 0},
        {"another launch's record", [](HostRunRecord& r) { r.launchID = "OTHER"; }, 0, false, false, 0},
        {"another boot's record", [](HostRunRecord& r) { r.bootSession = "other"; }, 0, false, false, 0},
        {"no cover", [](HostRunRecord&) {}, 0, false, true, 0},
        {"cover down", [](HostRunRecord& r) { r.awayCoverUp = false; }, 0, false, true, 0},
        {"cover up, never locks", [](HostRunRecord& r) { r.awayCoverUp = true; }, 0, false, false, 21},
        {"cover up, locks at the third question", [](HostRunRecord& r) { r.awayCoverUp = true; }, 3, false, true, 3},
        {"cover up, record replaced meanwhile", [](HostRunRecord& r) { r.awayCoverUp = true; }, 1, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a record or note from the row before could decide the result of this one.
        std::filesystem::remove_all(files_.directory);
        HostRunRecord own = previousRecord();
        own.launchID = "AAAAAAAA-2222-4333-8444-555555555555";
        if (c.edit) {
            HostRunRecord onDisk = own;
            c.edit(onDisk);
            ASSERT_TRUE(watchdog::store::write(onDisk, files_.hostFile()));
        }
        int requests = 0, asks = 0, ends = 0;
        double waited = 0;
        HostRunRecordReporter::HangCalls calls;
        calls.requestLock = [&] { return ++requests, true; };
        calls.isLocked = [&] {
            ++asks;
            // Swaps the record between the lock request and its confirmation, the moment at which
            // a new launch could have taken over.
            if (c.replacedWhileLocking) {
                HostRunRecord next = own;
                next.launchID = "BBBBBBBB-2222-4333-8444-555555555555";
                watchdog::store::write(next, files_.hostFile());
            }
            return c.locksAfterAsks > 0 && asks >= c.locksAfterAsks;
        };
        // Adds up the time instead of sleeping, so the row that never locks costs no real time.
        calls.wait = [&](double s) { waited += s; };
        calls.terminate = [&] { ++ends; };
        const auto handler =
            HostRunRecordReporter::hangHandler(files_, own.launchID, own.bootSession, calls, main_.clock());
        EXPECT_EQ(handler(6.25), c.handled);
        EXPECT_EQ(asks, c.asks);
        EXPECT_EQ(requests, c.asks > 0 ? 1 : 0);
        // The first question comes before any wait, so n questions mean n - 1 waits of 0.1 s: 3
        // questions take 0.2 s and 21 take 2 s.
        EXPECT_NEAR(waited, c.asks > 0 ? 0.1 * (c.asks - 1) : 0, 1e-9);
        EXPECT_EQ(ends, c.handled ? 1 : 0);
        if (c.handled) {
            EXPECT_EQ(jq("[.launchID, .stalledSeconds, (.at|test(\"Z$\"))]", files_.hangFile()),
                      "[\"" + own.launchID + "\",6.25,true]");
        } else {
            EXPECT_FALSE(std::filesystem::exists(files_.hangFile()));
        }
    }
}

}  // namespace
}  // namespace morlane
