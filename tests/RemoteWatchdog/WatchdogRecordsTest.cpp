/*
 * Pins down the watchdog's files: their exact JSON bytes, what decoding accepts, how dates and
 * paths are normalized, and how the store treats folders and odd files. Records are written
 * through the store and read back for equality, and Python serves as an independent second opinion
 * on the JSON form and the path hash. Tests that touch the disk work inside their own temporary
 * folder. The helpers at the top read, write and inspect files without going through the store, so
 * that its results can be checked from outside.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "WatchdogTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::watchdog;
using namespace morlane::watchdog::testing;
namespace fs = std::filesystem;

// A file that cannot be opened comes back as an empty string, not as an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The folders come first because ofstream does not create them.
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so comparing with
// 0700 rules those out too.
mode_t modeOf(const fs::path& p) {
    struct stat info{};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

// 2024-05-06T07:08:09Z
constexpr WallTime kT = 1714979289;

// Both optional fields, crashLoopResetAt and awayCoverUp, stay unset, which makes this the minimal
// record; a test that needs them sets them on a copy.
HostRunRecord sampleRecord() {
    HostRunRecord r;
    r.pid = 4242;
    r.launchID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    r.bootSession = "6a1f0c52-1d5e-4c53-9d0e-0d3b6a8e1c11";
    r.executablePath = "/opt/Example/bin/morlane";
    r.startedAt = kT;
    r.heartbeatUptime = 1234.5;
    r.heartbeatAt = kT + 10;
    r.curtainUp = true;
    return r;
}

// Python's canonical dump of the same document, "/" escaped, beside our bytes.
std::string pythonCanonical(const fs::path& file) {
    return run("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
               "sys.stdout.write(json.dumps(d,sort_keys=True,separators=(\",\",\":\")).replace(\"/\",\"\\\\/\"))' " +
               file.string());
}

TEST(WatchdogRecords, FilesAreCanonicalJsonAsPythonWritesIt) {
    TempFolder tmp;
    HostRunRecord full = sampleRecord();
    full.crashLoopResetAt = kT + 20;
    // An explicit false has to survive the round trip as false, distinct from a field that was
    // never set.
    full.awayCoverUp = false;
    WatchdogLedger ledger;
    // The slash puts the escaping rule to work in the ledger as well.
    ledger.bootSession = "boot/1";
    ledger.unexpectedExits = {kT, kT + 100};
    ledger.handledLaunchID = "A";
    ledger.relaunches = 2;
    ledger.lastRelaunchAt = kT + 100;
    ledger.lastExit = ExitKind::hang;
    ledger.lastExitAt = kT + 100;
    ledger.stoppedAt = kT + 200;
    ledger.safeModeLaunchedAt = kT + 200;
    const HostHangNote note{"B", kT, 12.25};

    // The folder does not exist yet; the first write creates it. The writes run in list order
    // while the vector is being built, and their results are checked in the loop below.
    const fs::path dir = tmp.path() / "a";
    const std::vector<std::pair<fs::path, bool>> files = {
        {dir / "host-min.json", store::write(sampleRecord(), dir / "host-min.json")},
        {dir / "host-full.json", store::write(full, dir / "host-full.json")},
        {dir / "ledger-fresh.json", store::write(WatchdogLedger{}, dir / "ledger-fresh.json")},
        {dir / "ledger-full.json", store::write(ledger, dir / "ledger-full.json")},
        {dir / "hang.json", store::write(note, dir / "hang.json")},
    };
    for (const auto& [file, written] : files) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(written);
        const std::string bytes = readAll(file);
        EXPECT_EQ(bytes, pythonCanonical(file));
    }
    // The Python comparison starts from the file's own content, so it cannot notice a missing or
    // extra key; this literal does. Unset optionals are left out rather than written as null, and
    // heartbeatAt, 10 s after the start, ends in 19Z.
    EXPECT_EQ(readAll(dir / "host-min.json"),
              R"({"bootSession":"6a1f0c52-1d5e-4c53-9d0e-0d3b6a8e1c11","cleanExit":false,"curtainUp":true,)"
              R"("executablePath":"\/opt\/Example\/bin\/morlane","heartbeatAt":"2024-05-06T07:08:19Z",)"
              R"("heartbeatUptime":1234.5,"launchID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","pid":4242,)"
              R"("safeMode":false,"startedAt":"2024-05-06T07:08:09Z","version":1})");
    EXPECT_EQ(readAll(dir / "ledger-fresh.json"), R"({"relaunches":0,"unexpectedExits":[],"version":1})");

    EXPECT_EQ(store::readRunRecord(dir / "host-full.json"), full);
    EXPECT_EQ(store::readRunRecord(dir / "host-min.json"), sampleRecord());
    EXPECT_EQ(store::readLedger(dir / "ledger-full.json"), ledger);
    EXPECT_EQ(store::readLedger(dir / "ledger-fresh.json"), WatchdogLedger{});
    EXPECT_EQ(store::readHangNote(dir / "hang.json"), note);
}

TEST(WatchdogRecords, ReadingIsWholeOrNothing) {
    // The closing brace is left off so that each case can append its own fields and close the
    // object itself.
    const std::string host =
        R"({"bootSession":"b","cleanExit":false,"curtainUp":false,"executablePath":"/x/bin/morlane",)"
        R"("heartbeatAt":"2024-05-06T07:08:19Z","heartbeatUptime":5,"launchID":"L","pid":7,)"
        R"("startedAt":"2024-05-06T07:08:09.750Z","version":1)";
    const std::string ledger = R"({"relaunches":1,"unexpectedExits":["2024-05-06T07:08:09Z"],"version":1)";
    struct Case {
        const char* name;
        std::string text;
        bool readsAsRecord;
    };
    // Only the two optional fields may be absent or null. A required field that is missing or has
    // the wrong type rejects the record, and so does an optional one that is present but
    // malformed: "yesterday" is not treated as unset.
    const Case hostCases[] = {
        {"optionals missing", host + R"(,"safeMode":false})", true},
        {"optionals null", host + R"(,"safeMode":false,"crashLoopResetAt":null,"awayCoverUp":null})", true},
        {"unknown key ignored", host + R"(,"safeMode":false,"extra":[1]})", true},
        {"safeMode missing", host + "}", false},
        {"safeMode mistyped", host + R"(,"safeMode":"no"})", false},
        {"bad optional date", host + R"(,"safeMode":false,"crashLoopResetAt":"yesterday"})", false},
        {"empty", "", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : hostCases) {
        SCOPED_TRACE(c.name);
        const auto r = decodeRunRecord(c.text);
        EXPECT_EQ(r.has_value(), c.readsAsRecord);
        if (r) {
            EXPECT_FALSE(r->crashLoopResetAt);
            EXPECT_FALSE(r->awayCoverUp);
            EXPECT_EQ(r->executablePath, "/x/bin/morlane");
            EXPECT_EQ(r->startedAt, kT);  // the fraction is dropped
        }
    }
    // Only the words crash and hang are accepted for lastExit. The last two cases spell out the
    // whole object because the shared text already holds valid values for the fields they break.
    const Case ledgerCases[] = {
        {"crash", ledger + R"(,"lastExit":"crash"})", true},
        {"hang", ledger + R"(,"lastExit":"hang"})", true},
        {"other word", ledger + R"(,"lastExit":"oops"})", false},
        {"bad exit date", R"({"relaunches":1,"unexpectedExits":["x"],"version":1})", false},
        {"relaunches missing", R"({"unexpectedExits":[],"version":1})", false},
    };
    for (const auto& c : ledgerCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeLedger(c.text).has_value(), c.readsAsRecord);
    }
    EXPECT_EQ(store::readLedger("/nonexistent/watchdog.json"), std::nullopt);
}

TEST(WatchdogRecords, DatesRoundToTheWholeSecondInUtc) {
    // The fraction is cut off, not rounded to the nearest second: .999 still gives 09.
    EXPECT_EQ(formatDate(kT + 0.999), "2024-05-06T07:08:09Z");
    EXPECT_EQ(formatDate(0), "1970-01-01T00:00:00Z");
    // The offset is subtracted to reach UTC: 09:08:09 at +02:00 is 07:08:09Z.
    EXPECT_EQ(parseDate("2024-05-06T09:08:09+02:00"), kT);
    EXPECT_EQ(parseDate("2024-05-06T07:08:09.5Z"), kT);
    // In turn: a space instead of the T, no zone, month 13, and a decimal point without digits.
    for (const char* bad : {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-13-06T07:08:09Z", "2024-05-06T07:08:09.Z"})
        EXPECT_EQ(parseDate(bad), std::nullopt) << bad;
}

TEST(WatchdogFiles, NormalizedPaths) {
    // Relative paths are resolved against the working directory, so the expected value depends on
    // where the test runs.
    const std::string cwd = fs::current_path().string();
    const struct {
        std::string in, out;
    } cases[] = {
        {"/opt/Example/", "/opt/Example"},
        {"/opt/Example///", "/opt/Example"},
        {"/", "/"},
        {"///", "/"},
        {"/opt/./a/../Example", "/opt/Example"},
        {"/..", "/"},
        {"rel/x", cwd + "/rel/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WatchdogFiles::normalized(c.in), c.out) << c.in;
        // Normalizing a second time must change nothing, so a path that is already normalized can
        // be passed in again without harm.
        EXPECT_EQ(WatchdogFiles::normalized(c.out), c.out) << "idempotent " << c.out;
    }
}

TEST(WatchdogFiles, FnvHashAgreesWithAnIndependentComputation) {
    // The accented path has bytes above 0x7f, which catch a hash that sign-extends char before the
    // XOR. The empty text mixes in no byte and yields the starting value.
    const std::vector<std::string> texts = {"", "a", "/opt/Example", "/home/\xc3\xa9l\xc3\xa8ve/Morlane"};
    std::string args;
    // The single quotes keep the empty text as an argument of its own; a text added here must not
    // contain a single quote.
    for (const auto& t : texts) args += " '" + t + "'";
    // Python integers do not overflow, so the modulo 2^64 reproduces the wraparound of 64-bit
    // unsigned arithmetic. The surrogateescape handler turns undecodable argument bytes back into
    // the original ones.
    const std::string expected = run(
        "/usr/bin/python3 -c 'import sys\n"
        "for a in sys.argv[1:]:\n"
        "  h=0xcbf29ce484222325\n"
        "  for b in a.encode(\"utf-8\",\"surrogateescape\"): h=((h^b)*0x100000001b3)%(1<<64)\n"
        "  print(\"%016x\"%h)'" + args);
    std::string ours;
    for (const auto& t : texts) {
        // Sixteen hex digits and the terminating null.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(WatchdogFiles::fnv1a(t)));
        ours += std::string(hex) + "\n";
    }
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(WatchdogFiles::fnv1a(""), 0xcbf29ce484222325ULL);
    // Both spellings of one bundle must lead to the same folder, or a trailing slash would split
    // its records over two places.
    EXPECT_EQ(WatchdogFiles::folderName("/opt/Example/"), WatchdogFiles::folderName("/opt/Example"));
    EXPECT_EQ(WatchdogFiles::forBundle("/home/u/.local/share", "com.example.Id", "/opt/Example").directory,
              fs::path("/home/u/.local/share/com.example.Id/Watchdog") / WatchdogFiles::folderName("/opt/Example"));
}

TEST(WatchdogFiles, BundlePathOfTheHelperExecutable) {
    TempFolder tmp;
    const fs::path root = tmp.path();
    // Three installs: one complete, one whose Info.json lacks the identifier, and one whose
    // Info.json does not parse. Only the first counts as a bundle.
    writeText(root / "Example/share/morlane/Info.json", R"({"identifier":"com.example.Id","version":"1"})");
    writeText(root / "Plain/share/morlane/Info.json", R"({"version":"1"})");
    writeText(root / "Broken/share/morlane/Info.json", "{");
    const std::string r = root.string();
    // The helper must sit directly in a folder named exactly "bin", and the bundle is the folder
    // above it. The helper's own file name does not matter, as "other-name" shows, but "Bin" or a
    // deeper folder is refused.
    const struct {
        std::string helper;
        std::optional<std::string> bundle;
    } cases[] = {
        {r + "/Example/bin/morlane-watchdog", r + "/Example"},
        {r + "/Example/bin/./other-name", r + "/Example"},
        {r + "/Example/Bin/morlane-watchdog", std::nullopt},
        {r + "/Example/bin/deeper/morlane-watchdog", std::nullopt},
        {r + "/Plain/bin/morlane-watchdog", std::nullopt},
        {r + "/Broken/bin/morlane-watchdog", std::nullopt},
        {r + "/Missing/bin/morlane-watchdog", std::nullopt},
        {"/bin/morlane-watchdog", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WatchdogFiles::hostBundlePath(c.helper), c.bundle) << c.helper;
    EXPECT_EQ(WatchdogFiles::bundleIdentifier(r + "/Example"), "com.example.Id");
}

TEST(WatchdogStore, RecordsThatAreNotRegularSmallFilesAreKeptAsideUnread) {
    TempFolder tmp;
    const WatchdogFiles files{tmp.path() / "w"};
    ASSERT_TRUE(store::write(sampleRecord(), files.hostFile()));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // Reading these plainly would go wrong in different ways: opening a fifo blocks until a writer
    // comes, /dev/zero has no end, and a gigabyte would fill memory. The link to a record holds
    // valid content and is still refused, so it is the kind of file that decides, not what is in
    // it.
    const Case cases[] = {
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"link to a record",
         [&](const fs::path& f) {
             ASSERT_TRUE(store::write(sampleRecord(), tmp.path() / "elsewhere.json"));
             fs::create_symlink(tmp.path() / "elsewhere.json", f);
         }},
        {"a gigabyte",
         [](const fs::path& f) {
             std::ofstream(f) << "{}";
             // Growing the file this way sets its size without writing the data.
             fs::resize_file(f, 1ull << 30);  // sparse
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round left a good record here and its predecessor under ".corrupt". Both
        // must go, since mkfifo and create_symlink fail on a name that exists.
        fs::remove(files.hostFile());
        fs::remove(files.hostFile().string() + ".corrupt");
        c.make(files.hostFile());
        EXPECT_EQ(store::readRunRecord(files.hostFile()), std::nullopt);
        // symlink_status looks at the link itself; a plain exists would follow it and report on
        // the target instead.
        EXPECT_FALSE(fs::exists(fs::symlink_status(files.hostFile())));
        EXPECT_TRUE(fs::exists(fs::symlink_status(files.hostFile().string() + ".corrupt")));
        // Moving the odd file aside frees the name, so the next write and read work as usual.
        ASSERT_TRUE(store::write(sampleRecord(), files.hostFile()));
        EXPECT_EQ(store::readRunRecord(files.hostFile()), sampleRecord());
    }

    // An interrupted write leaves its temporary; the next start removes it.
    writeText(files.directory / ".watchdog.json.Xy12Ab", "{\"relaunch");
    store::sweepTemporaries(files);
    EXPECT_FALSE(fs::exists(files.directory / ".watchdog.json.Xy12Ab"));
}

TEST(WatchdogStore, CreatesMissingFoldersPrivateAndLeavesExistingOnes) {
    TempFolder tmp;
    const fs::path fresh = tmp.path() / "x" / "y" / "watchdog.json";
    ASSERT_TRUE(store::write(WatchdogLedger{}, fresh));
    // Every missing level gets mode 0700, not just the innermost folder.
    EXPECT_EQ(modeOf(tmp.path() / "x"), 0700u);
    EXPECT_EQ(modeOf(tmp.path() / "x" / "y"), 0700u);

    // The mode is set by a separate chmod because the umask limits what create_directory can give.
    // The write below must leave that 0755 as it is.
    fs::create_directory(tmp.path() / "open");
    ::chmod((tmp.path() / "open").c_str(), 0755);
    ASSERT_TRUE(store::write(WatchdogLedger{}, tmp.path() / "open" / "watchdog.json"));
    EXPECT_EQ(modeOf(tmp.path() / "open"), 0755u);

    // A regular file stands where the folder would have to be; the write reports false instead of
    // throwing.
    writeText(tmp.path() / "file", "x");
    EXPECT_FALSE(store::write(WatchdogLedger{}, tmp.path() / "file" / "watchdog.json"));
    // JSON has no form for NaN, so the note is refused and no file may appear under its name.
    HostHangNote bad{"L", kT, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_FALSE(store::write(bad, tmp.path() / "hang.json"));
    EXPECT_FALSE(fs::exists(tmp.path() / "hang.json"));
}

}  // namespace
