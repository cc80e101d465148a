/*
 * Calls the watchdog commands as functions in the test process and checks their status, output and
 * errors. Decisions are fed as JSON lines built from a fixed record and observation, so times and
 * uptimes come from the input, not the clock. The facts, folder and status checks instead use this
 * process, the running boot and temporary folders, while the hang command is given arguments it
 * must refuse.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Foundation/Json.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The commands share one signature, so each can be passed here; among the callers below,
// watchdogDecide alone is given input.
Outcome call(devtool::CommandFunction command, std::vector<std::string> arguments, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = command(arguments, in, out, err);
    return {status, out.str(), err.str()};
}

// CURTAIN stands unquoted, so this is not valid JSON until record() puts a boolean in its place.
// heartbeatUptime 100 is the base for the uptimes passed to observation().
const std::string kRecord =
    R"({"bootSession":"b","cleanExit":false,"curtainUp":CURTAIN,"executablePath":"/opt/Example/bin/morlane",)"
    R"("heartbeatAt":"2024-05-06T07:08:09Z","heartbeatUptime":100,"launchID":"L2","pid":77,"safeMode":false,)"
    R"("startedAt":"2024-05-06T07:00:00Z","version":1})";

std::string record(bool curtain) {
    std::string r = kRecord;
    r.replace(r.find("CURTAIN"), 7, curtain ? "true" : "false");
    return r;
}

// rec goes in unquoted, so the text null becomes a JSON null, and extra must bring its own leading
// comma. The uptime gets six decimals: 106.5 is written as 106.500000.
std::string observation(const std::string& rec, bool alive, double uptime, const std::string& extra = {}) {
    return R"({"record":)" + rec + R"(,"ownedBundlePath":"/opt/Example","bootSession":"b",)" +
           R"("now":"2024-05-06T07:10:00Z","recordProcessAlive":)" + (alive ? "true" : "false") +
           ",\"uptime\":" + std::to_string(uptime) + extra + "}";
}

TEST(WatchdogCommand, DecideJudgesEachLineAndCarriesTheLedger) {
    const std::string twoExits =
        R"({"bootSession":"b","relaunches":2,"version":1,)"
        R"("unexpectedExits":["2024-05-06T07:06:00Z","2024-05-06T07:08:00Z"]})";
    const struct {
        // With the heartbeat at 100, uptime 101 means 1 s of silence and 106.5 means 6.5 s. The
        // dead process counts as a crash; the live one is killed for its silence unless it is
        // traced. The ledger's exits at 07:06 and 07:08 and this one, judged at 07:10, make three,
        // which turns the relaunch into safe mode.
        const char* name;
        std::string line;
        std::string decision;
    } cases[] = {
        {"crashed host, fresh ledger", R"({"observation":)" + observation(record(false), false, 101) + "}",
         R"({"action":"relaunch","kind":"crash"})"},
        {"third exit in the window",
         R"({"observation":)" + observation(record(false), false, 101) + R"(,"ledger":)" + twoExits + "}",
         R"({"action":"relaunchInSafeMode","kind":"crash"})"},
        {"silent under the curtain", R"({"observation":)" + observation(record(true), true, 106.5) + "}",
         R"({"action":"killHungHost","pid":77})"},
        {"silent and traced",
         R"({"observation":)" + observation(record(true), true, 106.5, R"(,"recordProcessTraced":true)") + "}",
         R"({"action":"nothing"})"},
        {"no record", R"({"observation":)" + observation("null", false, 101) + "}", R"({"action":"nothing"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = call(devtool::watchdogDecide, {}, c.line + "\n");
        EXPECT_EQ(o.status, 0) << o.out;
        const Json line = parseJson(o.out);
        // Both sides are parsed and dumped again, so spacing can't make them differ.
        EXPECT_EQ(line["decision"].dump(), parseJson(c.decision).dump());
    }

    // The ledger comes back in watchdog.json's form; a bad line is an error line, the others
    // are still judged, and the status says so.
    const Outcome o = call(devtool::watchdogDecide, {},
                           std::string(cases[1].line) + "\n{\"observation\":{\"uptime\":1}}\n\n" + cases[0].line + "\n");
    // Four lines go in and three come out, since the empty one gets no answer; the bad one makes
    // the status 1.
    EXPECT_EQ(o.status, 1);
    std::istringstream lines(o.out);
    std::string first, error, last, extra;
    std::getline(lines, first);
    std::getline(lines, error);
    std::getline(lines, last);
    EXPECT_FALSE(std::getline(lines, extra));
    const Json ledger = parseJson(first)["ledger"];
    EXPECT_EQ(ledger["relaunches"], 3);
    // The stop time is the observation's now, not the record's heartbeat.
    EXPECT_EQ(ledger["stoppedAt"], "2024-05-06T07:10:00Z");
    EXPECT_EQ(ledger["handledLaunchID"], "L2");
    EXPECT_EQ(parseJson(error)["event"], "error");
    // This line brings no ledger, so its count goes from 0 to 1; the 3 reached by the first line
    // is not passed on.
    EXPECT_EQ(parseJson(last)["ledger"]["relaunches"], 1);
}

TEST(WatchdogCommand, FactsAndFolder) {
    const Outcome own = call(devtool::watchdogFacts, {});
    ASSERT_EQ(own.status, 0) << own.err;
    const Json facts = parseJson(own.out);
    // Without --pid the command describes the process it runs in, here the test program; traced is
    // expected false, so don't run this under a debugger.
    EXPECT_EQ(facts["pid"], ::getpid());
    EXPECT_EQ(facts["executablePath"], fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(facts["traced"], false);
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    EXPECT_EQ(facts["bootSession"], boot);
    EXPECT_EQ(call(devtool::watchdogFacts, {"--pid", "0"}).status, 2);

    std::string pattern = (fs::temp_directory_path() / "watchdog-command-XXXXXX").string();
    const fs::path tmp = ::mkdtemp(pattern.data());
    fs::create_directories(tmp / "Example" / "share" / "morlane");
    std::ofstream(tmp / "Example" / "share" / "morlane" / "Info.json") << R"({"identifier":"com.example.Id"})";
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    // The path holds a /./ and a trailing slash, both of which bundlePath must lose.
    const Outcome folder = call(devtool::watchdogFolder, {"--bundle", (tmp / "." / "Example/").string()});
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(folder.status, 0) << folder.err;
    const Json f = parseJson(folder.out);
    EXPECT_EQ(f["bundlePath"], (tmp / "Example").string());
    EXPECT_EQ(f["identifier"], "com.example.Id");
    const std::string folderPath = f["folder"];
    // Comparing the parent leaves the name of the last folder open.
    EXPECT_EQ(fs::path(folderPath).parent_path(), tmp / "data" / "com.example.Id" / "Watchdog");
    EXPECT_EQ(f["ledger"], folderPath + "/watchdog.json");
    const Outcome missing = call(devtool::watchdogFolder, {"--bundle", tmp.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no bundle identifier"), std::string::npos);
    fs::remove_all(tmp);
}

TEST(WatchdogCommand, HangRefusesAnUnclearRunAndStatusReadsTheLedger) {
    const std::vector<std::vector<std::string>> refused{
        {"--curtain"},                                        // no --block
        {"--block", "5"},                                     // no reason
        {"--curtain", "--none", "--block", "5"},              // two reasons
        {"--recovery", "--block", "five"},
        {"--recovery", "--block", "3601"},
        {"--none", "--block", "5", "--then", "-1"},
    };
    for (const auto& arguments : refused) {
        // The command runs in the test process, so a row that got past the argument check could
        // block the tests themselves.
        const Outcome o = call(devtool::watchdogHang, arguments);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_TRUE(o.out.empty());
    }

    std::string pattern = (fs::temp_directory_path() / "watchdog-status-XXXXXX").string();
    const fs::path tmp = ::mkdtemp(pattern.data());
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    // The real boot id ties the ledger to this boot. Its exit list is empty, so safe mode can't
    // come from counting exits, and with no host.json in the folder the host is null below.
    std::ofstream(tmp / "watchdog.json") << R"({"bootSession":")" + boot +
                                                R"(","relaunches":3,"stoppedAt":"2024-05-06T07:08:09Z","unexpectedExits":[],"version":1})";
    const Outcome stopped = call(devtool::watchdogStatus, {"--folder", tmp.string()});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    const Json s = parseJson(stopped.out);
    EXPECT_EQ(s["assessment"]["safeMode"], true);
    EXPECT_EQ(s["ledger"]["relaunches"], 3);
    EXPECT_EQ(s["host"], nullptr);
    EXPECT_EQ(s["summary"], "no previous run recorded; safe mode: stopped after repeated crashes");
    EXPECT_EQ(call(devtool::watchdogStatus, {"--bundle", tmp.string()}).status, 1);  // no Info.json there
    fs::remove_all(tmp);
}

}  // namespace
}  // namespace morlane
