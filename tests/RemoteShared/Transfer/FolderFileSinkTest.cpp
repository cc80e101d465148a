/*
 * Checks how received bytes become a file and how a file becomes a source, against real temporary
 * folders. A sink writes to a hidden partial file named after the transfer id, and commit moves
 * the result to a free, cleaned-up name; a failed commit or a discard removes the partial file.
 * What a killed process leaves behind is for the sweep, which goes by name and age. Errors on the
 * way are reduced to a transfer status.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <utime.h>

#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::TemporaryFolder;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Also truncates an existing file and gives it a current modification time, so any ageing has to
// come after this call.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

// The counter starts at 2 and goes before the extension, but after an overlong one, which is
// treated as part of the name. Cleaning keeps what follows the last slash or backslash, drops
// leading dots and invisible or control characters, and replaces a colon: ".hidden:name" plus a
// zero-width space becomes "hidden-name".
TEST(FolderFileSinkTest, CommitPicksTheFirstFreeName) {
    struct Case {
        const char* offered;
        std::vector<const char*> existing;
        const char* stored;
    };
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf", "report 2.pdf"}, "report 3.pdf"},
        {"notes", {"notes"}, "notes 2"},
        {"a.averyveryverylongext", {"a.averyveryverylongext"}, "a.averyveryverylongext 2"},
        {"../x", {}, "x"},
        {".hidden:name\u200b", {}, "hidden-name"},
        {"C:\\Users\\me\\x.doc", {}, "x.doc"},
        {"\x01\x7f\u202eevil.txt", {}, "evil.txt"},
        {"..\u2215..\u2215etc\u2215passwd", {}, "\u2215..\u2215etc\u2215passwd"},  // a lookalike slash is just a character
        {"\uff0e\uff0e\uff0fx", {}, "\uff0e\uff0e\uff0fx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        TemporaryFolder folder;
        for (const char* e : c.existing) touch(folder.path() / e);
        FolderFileSink sink(folder.path(), folder.path(), c.offered, kID, nullptr);
        sink.write(asBytes("hello"));
        EXPECT_EQ(sink.commit(), folder.path() / c.stored);
        EXPECT_FALSE(std::filesystem::exists(sink.partial()));
        // A committed sink is finished: further writes and a second commit throw, so the stored
        // file cannot change or be stored twice.
        EXPECT_THROW(sink.write(asBytes("more")), FileTransferError);
        EXPECT_THROW(sink.commit(), FileTransferError);
    }
}

TEST(FolderFileSinkTest, FailuresRemoveThePartialFile) {
    TemporaryFolder folder;
    {
        // The callback runs during commit, so throwing from it imitates a disk that fills up at
        // the last step, after the partial file exists.
        FolderFileSink sink(folder.path(), folder.path(), "a.txt", kID, [](const std::filesystem::path&) {
            throw std::system_error(ENOSPC, std::generic_category());
        });
        EXPECT_EQ(sink.partial().filename(), std::string(".morlane-") + kID + ".partial");
        struct stat info {};
        // The partial file is there as soon as the sink is built, before any write, and only its
        // owner can read or write it.
        ASSERT_EQ(::stat(sink.partial().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        try {
            sink.commit();
            FAIL() << "commit should fail";
        } catch (const FileTransferError& e) {
            EXPECT_EQ(e.status, FileTransferStatus::diskFull);
        }
        // Checked while the sink is still alive, which shows that the failed commit removed the
        // file and not the destructor.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    {
        FolderFileSink sink(folder.path(), folder.path(), "a.txt", kID, nullptr);
        sink.write(asBytes("abc"));
        sink.discard();
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    // A leftover partial file of the same transfer is never reused.
    touch(folder.path() / FolderFileSink::partialName(kID));
    // The constructor itself throws, because the partial name is taken; a name already in use is
    // reported as invalid.
    try {
        FolderFileSink sink(folder.path(), folder.path(), "a.txt", kID, nullptr);
        FAIL() << "creation should fail";
    } catch (const FileTransferError& e) {
        EXPECT_EQ(e.status, FileTransferStatus::invalid);
    }
}

// Permission errors and a read-only file system become denied, lack of space or quota becomes
// diskFull, and the other codes tried here become invalid. filesystem_error derives from
// system_error and must map the same way, since std::filesystem calls throw it.
TEST(FolderFileSinkTest, ErrorsMapByErrnoName) {
    const std::pair<int, FileTransferStatus> cases[] = {
        {EPERM, FileTransferStatus::denied},    {EACCES, FileTransferStatus::denied},
        {EROFS, FileTransferStatus::denied},    {ENOSPC, FileTransferStatus::diskFull},
        {EDQUOT, FileTransferStatus::diskFull}, {EIO, FileTransferStatus::invalid},
        {ENETDOWN, FileTransferStatus::invalid},
    };
    for (const auto& [code, status] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(FolderFileSink::status(std::make_exception_ptr(std::system_error(code, std::generic_category()))), status);
        EXPECT_EQ(FolderFileSink::status(std::make_exception_ptr(
                      std::filesystem::filesystem_error("x", std::error_code(code, std::generic_category())))),
                  status);
    }
    // A FileTransferError already carries a status, which passes through unchanged; an exception
    // without an error code counts as invalid.
    EXPECT_EQ(FolderFileSink::status(std::make_exception_ptr(FileTransferError(FileTransferStatus::busy))),
              FileTransferStatus::busy);
    EXPECT_EQ(FolderFileSink::status(std::make_exception_ptr(std::runtime_error("x"))), FileTransferStatus::invalid);
}

// A file must have both a partial name with a real transfer id and an old modification time to be
// swept. The fresh one fails on age, while ".morlane-notanid.partial" and the photo are old but
// fail on the name.
TEST(FolderFileSinkTest, SweepRemovesOnlyOurOwnStalePartialFiles) {
    TemporaryFolder folder;
    const auto old = [](const std::filesystem::path& p) {
        const time_t twoDaysAgo = ::time(nullptr) - 2 * 86400;
        struct utimbuf times {twoDaysAgo, twoDaysAgo};
        ::utime(p.c_str(), &times);
    };
    const auto stale = folder.path() / FolderFileSink::partialName(kID);
    const auto fresh = folder.path() / FolderFileSink::partialName("ffffffffffffffffffffffffffffffff");
    const auto foreign = folder.path() / ".morlane-notanid.partial";
    const auto userFile = folder.path() / "photo.jpg";
    for (const auto& p : {stale, fresh, foreign, userFile}) touch(p);
    for (const auto& p : {stale, foreign, userFile}) old(p);
    EXPECT_EQ(FolderFileSink::sweepStalePartials(folder.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const auto& p : {fresh, foreign, userFile}) EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(FileHandleByteSourceTest, ReadsARegularFileAndClosesOnce) {
    TemporaryFolder folder;
    std::ofstream(folder.path() / "f") << "abcdef";
    int closes = 0;
    FileHandleByteSource source(folder.path() / "f", [&] { ++closes; });
    EXPECT_EQ(source.byteCount(), 6);
    // Six bytes read four at a time give 4, then 2, then nothing; an empty result marks the end of
    // the file.
    EXPECT_EQ(toString(source.read(4)), "abcd");
    EXPECT_EQ(toString(source.read(4)), "ef");
    EXPECT_TRUE(source.read(4).empty());
    source.close();
    source.close();
    EXPECT_EQ(closes, 1);
    // A folder is refused with a transfer status, while a missing file surfaces as the plain
    // system_error from opening it.
    try {
        FileHandleByteSource dir(folder.path(), nullptr);
        FAIL() << "a folder is no source";
    } catch (const FileTransferError& e) {
        EXPECT_EQ(e.status, FileTransferStatus::unsupported);
    }
    EXPECT_THROW(FileHandleByteSource(folder.path() / "missing", nullptr), std::system_error);
    std::ofstream(folder.path() / "empty");
    // An empty file is a valid source with a count of 0; turning it down is left to the engine's
    // send.
    EXPECT_EQ(FileHandleByteSource(folder.path() / "empty", nullptr).byteCount(), 0);
}

}  // namespace
}  // namespace morlane
