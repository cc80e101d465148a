// Files between a host and a phone engine over a fake "file" channel, with real transfer
// queues and real files; sha256sum is the referee for what arrived.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::TemporaryFolder;
using testing::TransferEnd;
using testing::TransferPair;
using testing::sha256sum;

// A failed ASSERT_TRUE returns from this helper only; the calling test carries on with the failure
// recorded.
void makeFile(const std::filesystem::path& file, std::int64_t size) { ASSERT_TRUE(testing::makePatternFile(file, size)); }

// The test thread runs main by hand while the two transfer queues do their work separately and in
// real time. The pair holds on to main and both queues, so it is declared after them and destroyed
// before them.
class FilePairIntegrationTest : public ::testing::Test {
protected:
    ManualExecutor main;
    SerialQueue hostQueue{"Morlane.file-transfer"};
    SerialQueue phoneQueue{"phone.file-transfer"};
    TransferPair pair{main, hostQueue, phoneQueue, [] { return Clock::system().uptimeSeconds(); }};
    TemporaryFolder hostFolder;
    TemporaryFolder phoneFolder;
    TemporaryFolder sources;

    void admitInto(TransferEnd& end, const std::filesystem::path& folder) { testing::admitInto(end, folder); }
    // Runs the main actor until `end` reports a finish (or two minutes pass).
    FileTransferFinish waitForFinish(TransferEnd& end, std::size_t count) {
        // The count is the total number of finishes at this end since the test began, not the
        // number still to come. Asking for number 3 returns the third even if a fourth is already
        // there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (end.finishes.size() < count && std::chrono::steady_clock::now() < deadline) {
            // Sleeps only when main had nothing to run, which gives the transfer queues time to
            // post more without spinning.
            if (main.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // An exception, because a gtest ASSERT cannot be used in a function that returns a value;
        // gtest reports it as a failure and ends the test.
        if (end.finishes.size() < count) throw std::runtime_error("no finish in time");
        return end.finishes[count - 1];
    }
};

// Every round sends the same file in both directions, and each direction adds one finish at both
// ends. Round r therefore waits for finishes 2r - 1 and 2r: 1 and 2 for one byte, 3 and 4 for one
// MiB, 5 and 6 for the largest size.
TEST_F(FilePairIntegrationTest, FilesArriveIntactBothWays) {
    admitInto(pair.host, hostFolder.path());
    admitInto(pair.phone, phoneFolder.path());
    std::filesystem::path toSend;
    // The path is captured by reference, so a request is answered with the file of the current
    // round. Passing the request's id back as the last argument ties the offer to that request; an
    // unprompted offer passes nullopt there.
    pair.host.engine->onRequest = [&](const std::string& id) {
        pair.host.engine->send(std::make_shared<FileHandleByteSource>(toSend, nullptr), toSend.filename(), std::nullopt, id);
    };
    const std::pair<const char*, std::int64_t> sizes[] = {
        {"one byte", 1}, {"one MiB", 1 << 20}, {"one GiB", FileFrame::maxFileBytes}};
    std::size_t round = 0;
    for (const auto& [label, size] : sizes) {
        SCOPED_TRACE(label);
        ++round;
        toSend = sources.path() / (std::string("file-") + std::to_string(size) + ".bin");
        makeFile(toSend, size);
        const std::string expected = sha256sum(toSend);
        // Guards the comparisons below: two failed checksum runs could otherwise yield equal,
        // useless strings and pass.
        ASSERT_EQ(expected.size(), 64u);

        // Phone to host, offered by the phone.
        ASSERT_TRUE(std::holds_alternative<std::string>(pair.phone.engine->send(
            std::make_shared<FileHandleByteSource>(toSend, nullptr), toSend.filename(), std::nullopt, std::nullopt)));
        const auto atHost = waitForFinish(pair.host, 2 * round - 1);
        ASSERT_EQ(atHost.status, FileTransferStatus::stored);
        EXPECT_EQ(sha256sum(*atHost.savedURL), expected);
        // The sender finishes as stored too, so both ends agree on the result before the next
        // direction starts.
        EXPECT_EQ(waitForFinish(pair.phone, 2 * round - 1).status, FileTransferStatus::stored);

        // Host to phone, on the phone's request.
        ASSERT_TRUE(std::holds_alternative<std::string>(pair.phone.engine->request()));
        const auto atPhone = waitForFinish(pair.phone, 2 * round);
        ASSERT_EQ(atPhone.status, FileTransferStatus::stored);
        EXPECT_EQ(sha256sum(*atPhone.savedURL), expected);
        EXPECT_EQ(waitForFinish(pair.host, 2 * round).status, FileTransferStatus::stored);

        // Keeps only one round's three copies on disk, which matters at the largest size, and
        // leaves the folders empty so that the final check sees nothing but leftovers.
        std::filesystem::remove(*atHost.savedURL);
        std::filesystem::remove(*atPhone.savedURL);
        std::filesystem::remove(toSend);
    }
    for (const auto& folder : {hostFolder.path(), phoneFolder.path()})
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no partial file is left behind";
}

// A 3 MiB file goes into a 1 MiB file system, so space runs out while chunks are being written and
// not at the final rename.
TEST_F(FilePairIntegrationTest, AFullDiskEndsWithDiskFullAndRemovesThePartialFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TemporaryFolder mountPoint;
    ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Declared after mountPoint, so it is destroyed first and the mount is gone before the
    // temporary folder is deleted, also when an ASSERT leaves early. MNT_DETACH works even if a
    // file inside is still open, which is possible because the pair outlives the test body.
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};

    admitInto(pair.host, mountPoint.path());
    const auto file = sources.path() / "big.bin";
    makeFile(file, 3 << 20);
    pair.phone.engine->send(std::make_shared<FileHandleByteSource>(file, nullptr), "big.bin", std::nullopt, std::nullopt);
    EXPECT_EQ(waitForFinish(pair.host, 1).status, FileTransferStatus::diskFull);
    const auto atPhone = waitForFinish(pair.phone, 1);
    EXPECT_EQ(atPhone.status, FileTransferStatus::diskFull) << "the phone hears the host's result";
    EXPECT_TRUE(std::filesystem::is_empty(mountPoint.path()));
}

// The child half of the next test, run by it as a separate process (disabled in a normal run):
// receives part of a file, then waits to be killed.
TEST(FilePairKilledReceiver, DISABLED_Child) {
    const char* folder = std::getenv("MORLANE_KILLED_RECEIVER_FOLDER");
    ASSERT_TRUE(folder) << "runs only as the child of KilledReceiverLeavesAPartialFileTheNextStartSweeps";
    const std::string id = "0123456789abcdef0123456789abcdef";
    FolderFileSink sink(folder, folder, "movie.mp4", id, nullptr);
    sink.write(crypto::randomBytes(1 << 20));
    // Created only after the write has returned, so once the parent sees it the partial file has
    // its full 1 MiB.
    std::ofstream(std::filesystem::path(folder) / "ready") << "1";
    // pause returns after a handled signal, hence the loop. The function never returns, so the
    // sink is neither committed, discarded nor destroyed before the kill.
    for (;;) ::pause();
}

// Starts this same test binary again with a filter for the child test, kills it once it has
// written, then checks that the sweep spares the partial file while it is new and removes it once
// it looks two days old.
TEST(FilePairKilledReceiver, KilledReceiverLeavesAPartialFileTheNextStartSweeps) {
    TemporaryFolder folder;
    const std::string filter = "--gtest_filter=FilePairKilledReceiver.DISABLED_Child";
    const std::string env = "MORLANE_KILLED_RECEIVER_FOLDER=" + folder.path().string();
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    // Placed ahead of the inherited variables so that getenv in the child finds this value first.
    // The strings behind both arrays must live until posix_spawn has returned.
    std::vector<char*> envp{const_cast<char*>(env.c_str())};
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A timeout does not end the test here: the child is killed either way so that it cannot
    // linger, and the checks on the partial file then fail.
    while (!std::filesystem::exists(folder.path() / "ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // False if the child exited by itself, for example after a failed assertion, in which case the
    // kill proved nothing.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto partial = folder.path() / FolderFileSink::partialName("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(std::filesystem::exists(partial)) << "a kill leaves the partial file";
    EXPECT_EQ(std::filesystem::file_size(partial), 1u << 20);
    EXPECT_EQ(FolderFileSink::sweepStalePartials(folder.path()), 0u) << "a fresh partial may still be in use";
    const time_t twoDaysAgo = ::time(nullptr) - 2 * 86400;
    struct utimbuf times {twoDaysAgo, twoDaysAgo};
    ASSERT_EQ(::utime(partial.c_str(), &times), 0);
    // Returns 1 although the ready file is still in the folder: only the partial file is counted
    // and removed.
    EXPECT_EQ(FolderFileSink::sweepStalePartials(folder.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(partial));
}

// An empty source is refused in the return value of send, as a status in place of a transfer id,
// so main never has to run. The frame cases test both sides of each limit.
TEST(FileOfferLimits, ZeroBytesIsEmptyAndNamesAreCheckedOnTheWire) {
    ManualExecutor main;
    TransferPair pair{main, main, main, [&main] { return main.clock().uptimeSeconds(); }};
    EXPECT_EQ(std::get<FileTransferStatus>(pair.phone.engine->send(std::make_shared<DataByteSource>(Bytes{}), "a",
                                                                   std::nullopt, std::nullopt)),
              FileTransferStatus::empty);
    const auto offer = [](std::optional<std::string> name, std::int64_t bytes) {
        FileFrame f;
        f.op = "offer";
        f.transfer = "0123456789abcdef0123456789abcdef";
        f.name = std::move(name);
        f.bytes = bytes;
        return f;
    };
    // The size limit is inclusive, and a name may have 255 bytes but not 256. The explicit length
    // 3 keeps the NUL inside the name; without it the string would end at "a" and be valid.
    const std::pair<FileFrame, bool> cases[] = {
        {offer("a.txt", FileFrame::maxFileBytes), true},
        {offer("a.txt", FileFrame::maxFileBytes + 1), false},
        {offer(std::string("a\0b", 3), 1), false},
        {offer(std::string(256, 'a'), 1), false},
        {offer(std::string(255, 'a'), 1), true},
    };
    for (const auto& [frame, valid] : cases) {
        SCOPED_TRACE(frame.name->size());
        if (valid) {
            EXPECT_NO_THROW(frame.validate());
        } else {
            EXPECT_ANY_THROW(frame.validate());
        }
    }
}

}  // namespace
}  // namespace morlane
