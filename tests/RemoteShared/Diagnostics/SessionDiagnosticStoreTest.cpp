#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Diagnostics/SessionDiagnosticStore.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
namespace fs = std::filesystem;

constexpr double kNow = 800000000.0;
constexpr double kWeek = 604800.0;

class SessionDiagnosticStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morlane-diagnostics-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        folder = root / "MorlaneLocalDiagnostics";
    }
    void TearDown() override { fs::remove_all(root); }

    static SessionDiagnosticReport report(const char* id, double createdAt) {
        SessionDiagnosticReport r;
        r.id = *Uuid::parse(id);
        r.createdAt = createdAt;
        r.kind = SessionDiagnosticReport::Kind::session;
        r.outcome = SessionDiagnosticReport::Outcome::sessionEnded;
        r.seconds = 30;
        r.samples = 3;
        r.facts = {{DiagnosticFact::Metric::videoKbps, DiagnosticFact::Source::observed, 800.0}};
        return r;
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::set<std::string> filesOnDisk() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    static std::vector<std::string> ids(const std::vector<SessionDiagnosticReport>& reports) {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.id.uppercaseString().substr(0, 8));
        return out;
    }

    fs::path root;
    fs::path folder;
    ManualClock clock{kNow};
};

TEST_F(SessionDiagnosticStoreTest, LoadKeepsExactlyTheValidReportsAndNeverFollowsALink) {
    fs::create_directories(folder);
    const auto valid = report("AAAAAAAA-0000-4000-8000-000000000001", kNow - 100);
    const auto weekOld = report("BBBBBBBB-0000-4000-8000-000000000002", kNow - kWeek);
    const auto lowercase = report("CCCCCCCC-0000-4000-8000-000000000003", kNow - 50);
    const auto future = report("DDDDDDDD-0000-4000-8000-000000000004", kNow + 1);
    const auto stale = report("EEEEEEEE-0000-4000-8000-000000000005", kNow - 8 * 86400);
    const auto padded = report("FFFFFFFF-0000-4000-8000-000000000006", kNow - 200);
    auto badVersion = report("12345678-0000-4000-8000-000000000007", kNow - 10);
    badVersion.version = 2;

    write(folder / "AAAAAAAA-0000-4000-8000-000000000001.json", valid.encoded());
    write(folder / "BBBBBBBB-0000-4000-8000-000000000002.json", weekOld.encoded());
    write(folder / "cccccccc-0000-4000-8000-000000000003.json", lowercase.encoded());
    // A link to a valid report outside the folder, named as that report.
    const fs::path outside = root / "outside.json";
    const auto linked = report("77777777-0000-4000-8000-000000000077", kNow - 5);
    write(outside, linked.encoded());
    fs::create_symlink(outside, folder / "77777777-0000-4000-8000-000000000077.json");
    // 65,537 bytes: a valid report padded with spaces after the object.
    const auto big = report("88888888-0000-4000-8000-000000000008", kNow - 5);
    std::string bigBytes = big.encoded();
    bigBytes.resize(65537, ' ');
    write(folder / "88888888-0000-4000-8000-000000000008.json", bigBytes);
    // Exactly 65,536 bytes is still allowed.
    std::string paddedBytes = padded.encoded();
    paddedBytes.resize(65536, ' ');
    write(folder / "FFFFFFFF-0000-4000-8000-000000000006.json", paddedBytes);
    write(folder / "DDDDDDDD-0000-4000-8000-000000000004.json", future.encoded());
    write(folder / "EEEEEEEE-0000-4000-8000-000000000005.json", stale.encoded());
    write(folder / "12345678-0000-4000-8000-000000000007.json", badVersion.encoded());
    write(folder / "notes.txt", "not a report");
    write(folder / "report.JSON", "{}");
    fs::create_directory(folder / "ABCDEF01-0000-4000-8000-000000000010.json");
    write(folder / "ABCDEF01-0000-4000-8000-000000000010.json" / "inside", "x");
    // A report's temporary that a save killed before its rename left, and another file's.
    write(folder / ".99999999-0000-4000-8000-000000000009.json.a1B2c3", "{\"half");
    write(folder / ".notes.txt.a1B2c3", "not ours");
    ASSERT_EQ(filesOnDisk().size(), 14u);

    SessionDiagnosticStore store(folder, clock);
    const auto loaded = store.load();

    EXPECT_EQ(ids(loaded), (std::vector<std::string>{"AAAAAAAA", "FFFFFFFF", "BBBBBBBB"}));
    EXPECT_EQ(loaded.front(), valid);
    EXPECT_EQ(filesOnDisk(), (std::set<std::string>{
                                 "AAAAAAAA-0000-4000-8000-000000000001.json",
                                 "BBBBBBBB-0000-4000-8000-000000000002.json",
                                 "FFFFFFFF-0000-4000-8000-000000000006.json",
                                 // Dated in the future: neither listed nor deleted.
                                 "DDDDDDDD-0000-4000-8000-000000000004.json",
                                 "notes.txt",
                                 ".notes.txt.a1B2c3",
                                 "report.JSON",
                             }));
    // The link went, its target did not.
    std::string contents(fs::file_size(outside), '\0');
    std::ifstream(outside, std::ios::binary).read(contents.data(), static_cast<std::streamsize>(contents.size()));
    EXPECT_EQ(contents, linked.encoded());

    // One moment past seven days, the week-old report goes; once the clock reaches the
    // future-dated report it is listed.
    clock.setWallDate(kNow + 1.5);
    EXPECT_EQ(ids(store.load()), (std::vector<std::string>{"DDDDDDDD", "AAAAAAAA", "FFFFFFFF"}));
    EXPECT_FALSE(fs::exists(folder / "BBBBBBBB-0000-4000-8000-000000000002.json"));
}

TEST_F(SessionDiagnosticStoreTest, SaveWritesPrivatelyAndKeepsTheTenNewest) {
    SessionDiagnosticStore store(folder, clock);
    EXPECT_TRUE(store.load().empty());  // no folder yet
    EXPECT_FALSE(fs::exists(folder));

    char id[] = "00000000-0000-4000-8000-000000000000";
    for (int i = 0; i < 11; ++i) {
        id[7] = static_cast<char>('0' + i % 10);
        id[6] = static_cast<char>('0' + i / 10);
        store.save(report(id, kNow - 1000 + i));
    }
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "00000010-0000-4000-8000-000000000000.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 10u);
    EXPECT_EQ(loaded.front().id.uppercaseString(), "00000010-0000-4000-8000-000000000000");
    EXPECT_EQ(loaded.back().id.uppercaseString(), "00000001-0000-4000-8000-000000000000");
    // The oldest was pruned by the eleventh save.
    EXPECT_FALSE(fs::exists(folder / "00000000-0000-4000-8000-000000000000.json"));
    EXPECT_EQ(filesOnDisk().size(), 10u);

    // Saving now puts the report first; deleting removes it again.
    const auto fresh = report("FEEDFACE-0000-4000-8000-000000000000", kNow);
    store.save(fresh);
    EXPECT_EQ(store.load().front(), fresh);
    store.deleteReport(fresh.id);
    store.deleteReport(fresh.id);  // a missing file is no failure
    EXPECT_NE(store.load().front(), fresh);
}

TEST_F(SessionDiagnosticStoreTest, EqualDatesKeepListingOrder) {
    SessionDiagnosticStore store(folder, clock);
    store.save(report("BBBBBBBB-0000-4000-8000-000000000000", kNow - 10));
    store.save(report("AAAAAAAA-0000-4000-8000-000000000000", kNow - 10));
    store.save(report("CCCCCCCC-0000-4000-8000-000000000000", kNow - 10));
    EXPECT_EQ(ids(store.load()), (std::vector<std::string>{"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}));
}

TEST_F(SessionDiagnosticStoreTest, SaveRefusesAnInvalidReportAndWritesNothing) {
    SessionDiagnosticStore store(folder, clock);
    auto bad = report("AAAAAAAA-0000-4000-8000-000000000000", kNow);
    bad.samples = -1;
    try {
        store.save(bad);
        FAIL() << "saved an invalid report";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.kind(), RemoteError::Kind::invalidMessage);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SessionDiagnosticStoreTest, AFolderThatIsALinkIsNeitherReadNorWritten) {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    const auto stale = report("EEEEEEEE-0000-4000-8000-000000000005", kNow - 8 * 86400);
    write(elsewhere / "EEEEEEEE-0000-4000-8000-000000000005.json", stale.encoded());
    fs::create_directory_symlink(elsewhere, folder);

    SessionDiagnosticStore store(folder, clock);
    EXPECT_TRUE(store.load().empty());
    EXPECT_TRUE(fs::exists(elsewhere / "EEEEEEEE-0000-4000-8000-000000000005.json"));
    EXPECT_ANY_THROW(store.save(report("AAAAAAAA-0000-4000-8000-000000000000", kNow)));
}

TEST_F(SessionDiagnosticStoreTest, DefaultFolderIsInApplicationSupport) {
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    SessionDiagnosticStore store(std::nullopt, clock);
    EXPECT_EQ(store.directory(), folder);
    if (previous) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
