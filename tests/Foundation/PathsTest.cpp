/*
 * Checks the folder, file and environment helpers against a real file system. Each test of the
 * fixture gets a fresh temporary folder as root_, which is removed with its contents afterwards,
 * so tests can count or list its entries to detect leftovers. Permissions are read back with lstat
 * and contents with a plain stream, independently of the helpers under test. Environment changes
 * go through a guard that restores the earlier value when its scope ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
namespace fs = std::filesystem;

// Uses lstat so that a symbolic link reports its own mode rather than its target's. The mask keeps
// the permission, setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const fs::path& p) {
    struct stat info{};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets or clears an environment variable for the lifetime of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string, because the pointer from getenv may stop being
        // valid once setenv or unsetenv runs.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        // An empty old_ means the variable did not exist before, so it is removed again instead of
        // being set to an empty string.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morlane-paths-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer
        // and pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(PathsTest, EnsureFolderCreatesParentsWithTheModeAndFixesAnExistingMode) {
    const auto folder = root_ / "a" / "b" / "c";
    paths::ensureFolder(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(root_ / "a"), 0700u);

    // Widens the mode from outside, so the next call has to correct a folder that already exists.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    paths::ensureFolder(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    paths::ensureFolder(folder, paths::kScriptMode);
    EXPECT_EQ(modeOf(folder), 0755u);
}

TEST_F(PathsTest, EnsureFolderRefusesASymlinkAndAFile) {
    const auto target = root_ / "elsewhere";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const auto link = root_ / "link";
    fs::create_directory_symlink(target, link);
    EXPECT_THROW(paths::ensureFolder(link), fs::filesystem_error);
    EXPECT_EQ(modeOf(target), 0755u);  // the link's target was left alone

    const auto file = root_ / "file";
    paths::writeFileAtomically(file, std::string_view("x"));
    EXPECT_THROW(paths::ensureFolder(file), fs::filesystem_error);
    // A regular file in the position of a parent is refused as well, not only one at the final
    // path.
    EXPECT_THROW(paths::ensureFolder(file / "below"), fs::filesystem_error);
}

TEST_F(PathsTest, WriteFileAtomicallyReplacesWholeWithModeAndLeavesNoTemporaryFile) {
    const auto file = root_ / "settings.json";
    paths::writeFileAtomically(file, std::string_view("first"));
    EXPECT_EQ(readAll(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);

    // This umask would turn 0755 into 0700 if the mode were only passed at creation.
    const auto oldUmask = ::umask(0077);
    paths::writeFileAtomically(file, std::string_view("#!/bin/sh\n"), paths::kScriptMode);
    ::umask(oldUmask);
    EXPECT_EQ(readAll(file), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(file), 0755u);  // the mode is set explicitly, whatever the umask

    paths::writeFileAtomically(file, std::string_view(""));
    EXPECT_EQ(readAll(file), "");

    // Replacing a symbolic link replaces the link, never writes through it.
    const auto victim = root_ / "victim";
    paths::writeFileAtomically(victim, std::string_view("keep"));
    const auto link = root_ / "link";
    fs::create_symlink(victim, link);
    paths::writeFileAtomically(link, std::string_view("new"));
    EXPECT_EQ(readAll(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(link));

    // Exactly three entries may remain: settings.json, victim and link, which is a regular file by
    // now. Temporary names start with a dot, so a leftover would fail both the name check and the
    // count.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root_)) {
        ++entries;
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
    EXPECT_EQ(entries, 3u);
}

TEST_F(PathsTest, WriteFileAtomicallyFailureRemovesTheTemporaryFile) {
    // Renaming over a non-empty folder fails after the temporary file was written.
    const auto occupied = root_ / "occupied";
    fs::create_directory(occupied);
    paths::writeFileAtomically(occupied / "inside", std::string_view("x"));
    EXPECT_THROW(paths::writeFileAtomically(occupied, std::string_view("data")), fs::filesystem_error);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root_)) {
        ++entries;
        EXPECT_EQ(e.path(), occupied);
    }
    EXPECT_EQ(entries, 1u);
    // The parent folder is not created on demand; a missing one is an error.
    EXPECT_THROW(paths::writeFileAtomically(root_ / "missing" / "f", std::string_view("x")),
                 fs::filesystem_error);
}

TEST_F(PathsTest, SweepRemovesOnlyTheTemporariesAKilledWriterLeft) {
    const auto file = root_ / "Quillbox.json";
    paths::writeFileAtomically(file, std::string_view("{}"));
    // What writers killed between creating the temporary and the rename leave behind.
    for (const char* left : {".Quillbox.json.a1B2c3", ".Quillbox.json.ZZZZZZ"}) {
        std::ofstream(root_ / left) << "half a wri";
    }
    // A live writer's temporary is held locked until its rename.
    const auto live = root_ / ".Quillbox.json.L1ve00";
    std::ofstream(live) << "being written";
    // An flock belongs to the open file description, not to the process. This separate descriptor
    // therefore conflicts with one the sweep opens itself, and stands in for a writer in another
    // process.
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Names that are not temporaries of this file, and a link and a FIFO shaped like one.
    const char* others[] = {".Quillbox.json.tmp", ".Quillbox.json.abcdefg", ".Other.json.abcdef", "Quillbox.json.abcdef"};
    for (const char* other : others) std::ofstream(root_ / other) << "x";
    fs::create_symlink(file, root_ / ".Quillbox.json.Link00");
    ASSERT_EQ(::mkfifo((root_ / ".Quillbox.json.Fifo00").c_str(), 0600), 0);

    // Only the two unlocked regular files match. The lock must be held until this call returns, or
    // the live temporary would be swept too.
    EXPECT_EQ(paths::sweepStaleTemporaries(file), 2u);
    ::close(held);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    const std::set<std::string> expected = {"Quillbox.json", ".Quillbox.json.L1ve00", ".Quillbox.json.tmp",
                                            ".Quillbox.json.abcdefg", ".Other.json.abcdef", "Quillbox.json.abcdef",
                                            ".Quillbox.json.Link00", ".Quillbox.json.Fifo00"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(readAll(file), "{}");
    // A folder that does not exist counts as nothing to sweep and does not throw.
    EXPECT_EQ(paths::sweepStaleTemporaries(root_ / "missing" / "f"), 0u);
}

TEST_F(PathsTest, ReadOwnFileRefusesWhatItMustNotReadWhole) {
    const auto plain = root_ / "plain";
    paths::writeFileAtomically(plain, std::string_view("twelve bytes"));
    fs::create_symlink(plain, root_ / "link");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(root_ / "folder");
    std::ofstream(root_ / "big") << std::string(13, 'x');

    struct Case {
        fs::path path;
        paths::OwnFileRefusal refusal;
    };
    const Case cases[] = {
        {plain, paths::OwnFileRefusal::none},
        {root_ / "absent", paths::OwnFileRefusal::missing},
        {root_ / "link", paths::OwnFileRefusal::link},
        {"/dev/zero", paths::OwnFileRefusal::notRegular},
        {root_ / "fifo", paths::OwnFileRefusal::notRegular},  // returns at once, no writer needed
        {root_ / "folder", paths::OwnFileRefusal::notRegular},
        {root_ / "big", paths::OwnFileRefusal::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The limit is inclusive: the plain file has exactly 12 bytes and is read, while the big
        // one has 13 and is refused. A refusal comes with empty contents, never with a truncated
        // part.
        const auto read = paths::readOwnFile(c.path, 12);
        EXPECT_EQ(read.refusal, c.refusal) << paths::describe(read.refusal);
        EXPECT_EQ(read.contents, c.refusal == paths::OwnFileRefusal::none ? "twelve bytes" : "");
    }
    // A file in /proc reports no size; it is read to its end all the same.
    EXPECT_FALSE(paths::readOwnFile("/proc/self/status", 1 << 20).contents.empty());
    // With no size reported up front, the limit has to take effect on the bytes actually read.
    EXPECT_EQ(paths::readOwnFile("/proc/self/status", 4).refusal, paths::OwnFileRefusal::tooLarge);
}

TEST_F(PathsTest, XdgFoldersFollowTheEnvironment) {
    EnvGuard homeGuard("HOME", root_.string());
    {
        EnvGuard data("XDG_DATA_HOME", std::nullopt);
        // A relative path in an XDG variable is ignored, so the cache folder falls back to .cache
        // under HOME, just as if the variable were unset.
        EnvGuard cache("XDG_CACHE_HOME", "relative/ignored");
        EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(paths::home(), root_);
        EXPECT_EQ(paths::applicationSupport(), root_ / ".local" / "share");
        EXPECT_EQ(paths::caches(), root_ / ".cache");
        EXPECT_EQ(paths::downloads(), root_ / "Downloads");
        EXPECT_EQ(paths::configuration(), root_ / ".config");
    }
    EnvGuard data("XDG_DATA_HOME", (root_ / "data").string());
    EnvGuard cache("XDG_CACHE_HOME", (root_ / "cache").string());
    EnvGuard config("XDG_CONFIG_HOME", (root_ / "cfg").string());
    EXPECT_EQ(paths::applicationSupport(), root_ / "data");
    EXPECT_EQ(paths::caches(), root_ / "cache");
    EXPECT_EQ(paths::configuration(), root_ / "cfg");

    struct Case {
        std::string file;
        fs::path expected;
    };
    // A leading $HOME is expanded, escaped quotes are unescaped and a trailing slash is dropped. A
    // relative value, a key that merely starts with the right name, and $HOMEWARD, which is a
    // different variable, all fall back to Downloads under HOME.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Ablage\"\n", root_ / "Ablage"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", root_ / "My \"Files\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", root_},
        {"XDG_DOWNLOAD_DIR=\"relative\"\n", root_ / "Downloads"},
        {"XDG_DOWNLOAD_DIRX=\"/wrong\"\n", root_ / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/x\"\n", root_ / "Downloads"},
    };
    fs::create_directories(root_ / "cfg");
    for (const auto& c : cases) {
        // The unnamed stream truncates the file and closes it at the end of the statement, so the
        // text is on disk before downloads() reads it. Since the expected result changes with each
        // round, the file must be read afresh on every call.
        std::ofstream(root_ / "cfg" / "user-dirs.dirs") << c.file;
        EXPECT_EQ(paths::downloads(), c.expected) << c.file;
    }
}

}  // namespace
