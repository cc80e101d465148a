// The model over the real run-record reporter: a launch after the helper's crash-loop stop in this
// boot starts stopped, and resuming records the reset in "host.json" (read back with jq).

#include <gtest/gtest.h>

#include <unistd.h>

#include "ModelTestSupport.hpp"
#include "RemoteHost/App/HostRunRecordReporter.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "Support/CommandSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// The ledger and the reporter's facts both use this value. That match is what makes the recorded
// stop count as one of this boot.
constexpr const char* kBoot = "0d0e0a0d-0000-4000-8000-00000000b007";

// The command goes through a shell with the filter in single quotes, so a filter must not contain
// one itself. Error output is merged into the result, so a jq failure shows up as the text that
// fails the comparison.
std::string jq(const std::string& filter, const std::filesystem::path& file) {
    std::string out = runCommand("jq -c '" + filter + "' '" + file.string() + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(RemoteHostModelRunRecord, ACrashLoopStopInThisBootStartsStoppedAndResumingClearsIt) {
    char pattern[] = "/tmp/morlane-model-record-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    const watchdog::WatchdogFiles files{root / "Watchdog"};
    watchdog::WatchdogLedger ledger;
    ledger.bootSession = kBoot;
    ledger.relaunches = 3;
    ledger.stoppedAt = 1'700'000'000;
    // The stop has to be on disk before the reporter and the model are built, because the test is
    // about what a launch finds.
    ASSERT_TRUE(watchdog::store::write(ledger, files.ledgerFile()));

    ModelHarness harness;
    harness.h.storePaired();
    HostRunRecordReporter::Facts facts;
    facts.files = files;
    facts.executablePath = "/opt/morlane/bin/morlane";
    facts.bootSession = kBoot;
    facts.pid = ::getpid();
    facts.executableOf = [](pid_t) { return std::nullopt; };
    auto reporter = std::make_shared<HostRunRecordReporter>(harness.h.main, harness.h.main.clock(), std::move(facts));
    HostModelServices services = harness.services.make();
    services.watchdog = reporter;
    auto& model = harness.build(std::move(services));
    harness.listDisplays();
    // Flushing before jq reads the file makes sure the record is written by then.
    reporter->flush();

    EXPECT_TRUE(model.crashLoopStopped());
    const HostViewState state = model.viewState();
    EXPECT_TRUE(state.crashLoopStopped);
    EXPECT_EQ(HostPopoverPresentation::make(state, harness.h.main.clock().wallDate(), nullptr).headline, "Stopped after repeated crashes")
        << static_cast<int>(state.status);
    EXPECT_EQ(jq("[.safeMode, .crashLoopResetAt]", files.hostFile()), "[true,null]");

    model.resumeSharing();
    reporter->flush();
    EXPECT_FALSE(model.crashLoopStopped());
    // The reset is stored as an ISO date and must lie after the stop at 1700000000. A null would
    // make the conversion fail and jq print an error instead of the pair.
    EXPECT_EQ(jq("[.safeMode, (.crashLoopResetAt|fromdateiso8601) > 1700000000]", files.hostFile()), "[false,true]");
    // The model shares the reporter, so both references go before the directory is removed.
    harness.model.reset();
    reporter.reset();
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace morlane::testing
