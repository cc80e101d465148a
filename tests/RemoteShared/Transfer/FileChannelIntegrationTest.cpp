// Files between a host and a phone transfer engine over the real "file" data channel of a
// connected host/phone media session on loopback, with the bulk budget fed as the statistics
// sampling feeds it on a quiet local network; sha256sum is the referee for what arrived.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "Support/SessionMediaPairSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::SessionEnd;
using testing::TemporaryFolder;
using testing::TransferEnd;

double uptime() { return Clock::system().uptimeSeconds(); }

// Runs main, feeding both budgets twice a second as the statistics sampling does on a quiet
// local network, until `done` holds or `bound` passes.
bool pumpFed(testing::SessionMediaPair& media, const std::function<bool()>& done, std::chrono::minutes bound) {
    double fed = 0;
    return media.pump([&] {
        if (uptime() - fed >= 0.5) {
            testing::observeQuietLan(media.host);
            testing::observeQuietLan(media.phone);
            fed = uptime();
        }
        return done();
    }, bound);
}

TEST(FileChannel, FilesArriveIntactBothWaysOverTheDataChannel) {
    testing::SessionMediaPair media;
    ASSERT_TRUE(media.connect());
    SerialQueue hostQueue("host.file-transfer");
    SerialQueue phoneQueue("phone.file-transfer");
    testing::TransferPair pair(media.main, hostQueue, phoneQueue, uptime, media.host.media, media.phone.media);
    testing::wireFileChannel(media.host, pair.host);
    testing::wireFileChannel(media.phone, pair.phone);
    TemporaryFolder hostFolder;
    TemporaryFolder phoneFolder;
    TemporaryFolder sources;
    testing::admitInto(pair.host, hostFolder.path());
    testing::admitInto(pair.phone, phoneFolder.path());
    std::filesystem::path toSend;
    pair.host.engine->onRequest = [&](const std::string& id) {
        pair.host.engine->send(std::make_shared<FileHandleByteSource>(toSend, nullptr), toSend.filename(), std::nullopt, id);
    };

    // Runs main, feeding both budgets twice a second, until `end` reports its count-th finish.
    auto finish = [&](TransferEnd& end, std::size_t count) -> std::optional<FileTransferFinish> {
        if (!pumpFed(media, [&] { return end.finishes.size() >= count; }, std::chrono::minutes(2))) return std::nullopt;
        return end.finishes[count - 1];
    };

    const std::pair<const char*, std::int64_t> sizes[] = {{"one MiB", 1 << 20}, {"64 MiB", 64 << 20}};
    std::size_t round = 0;
    for (const auto& [label, size] : sizes) {
        SCOPED_TRACE(label);
        ++round;
        toSend = sources.path() / ("file-" + std::to_string(size) + ".bin");
        ASSERT_TRUE(testing::makePatternFile(toSend, size));
        const std::string expected = testing::sha256sum(toSend);
        ASSERT_EQ(expected.size(), 64u);

        // Phone to host, offered by the phone.
        ASSERT_TRUE(std::holds_alternative<std::string>(pair.phone.engine->send(
            std::make_shared<FileHandleByteSource>(toSend, nullptr), toSend.filename(), std::nullopt, std::nullopt)));
        const auto atHost = finish(pair.host, 2 * round - 1);
        ASSERT_TRUE(atHost);
        ASSERT_EQ(atHost->status, FileTransferStatus::stored);
        EXPECT_EQ(testing::sha256sum(*atHost->savedURL), expected);
        ASSERT_TRUE(finish(pair.phone, 2 * round - 1));

        // Host to phone, on the phone's request.
        ASSERT_TRUE(std::holds_alternative<std::string>(pair.phone.engine->request()));
        const auto atPhone = finish(pair.phone, 2 * round);
        ASSERT_TRUE(atPhone);
        ASSERT_EQ(atPhone->status, FileTransferStatus::stored);
        EXPECT_EQ(testing::sha256sum(*atPhone->savedURL), expected);
        ASSERT_TRUE(finish(pair.host, 2 * round));
        std::filesystem::remove(*atHost->savedURL);
        std::filesystem::remove(*atPhone->savedURL);
    }
    // The bytes went as 64 KiB messages over the fast lane: the peer takes large messages.
    EXPECT_EQ(media.host.media->budgetMessageBytes(uptime()), 65536);
}

// The largest file an offer may carry through the live channel, from the phone (its own offer)
// or from the host (on the phone's request). The sender reads a pattern file; the receiver hashes
// the bytes as they arrive and keeps none of them. One direction per test, so that each fits
// the test time-out on a two-core machine and the two may run side by side.
void expectLargestFileArrivesIntact(bool fromPhone) {
    testing::SessionMediaPair media;
    ASSERT_TRUE(media.connect());
    SerialQueue hostQueue("host.file-transfer");
    SerialQueue phoneQueue("phone.file-transfer");
    testing::TransferPair pair(media.main, hostQueue, phoneQueue, uptime, media.host.media, media.phone.media);
    testing::wireFileChannel(media.host, pair.host);
    testing::wireFileChannel(media.phone, pair.phone);
    TemporaryFolder sources;
    const auto file = sources.path() / "largest.bin";
    ASSERT_TRUE(testing::makePatternFile(file, FileFrame::maxFileBytes));
    const std::string expected = testing::sha256sum(file);
    ASSERT_EQ(expected.size(), 64u);

    TransferEnd& sender = fromPhone ? pair.phone : pair.host;
    TransferEnd& receiver = fromPhone ? pair.host : pair.phone;
    std::shared_ptr<testing::HashingSink> sink;
    receiver.engine->admit = [&sink](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) {
        sink = std::make_shared<testing::HashingSink>();
        done(std::static_pointer_cast<FileByteSink>(sink));
    };
    auto source = [&] { return std::make_shared<FileHandleByteSource>(file, nullptr); };
    if (fromPhone) {
        ASSERT_TRUE(std::holds_alternative<std::string>(
            pair.phone.engine->send(source(), file.filename(), std::nullopt, std::nullopt)));
    } else {
        pair.host.engine->onRequest = [&](const std::string& id) {
            pair.host.engine->send(source(), file.filename(), std::nullopt, id);
        };
        ASSERT_TRUE(std::holds_alternative<std::string>(pair.phone.engine->request()));
    }
    ASSERT_TRUE(pumpFed(media, [&] { return !sender.finishes.empty() && !receiver.finishes.empty(); },
                        std::chrono::minutes(4)));

    ASSERT_TRUE(sink);
    EXPECT_EQ(receiver.finishes[0].status, FileTransferStatus::stored);
    EXPECT_EQ(sink->written, static_cast<std::uint64_t>(FileFrame::maxFileBytes));
    EXPECT_EQ(sink->digest, expected);
    EXPECT_EQ(sender.finishes[0].status, FileTransferStatus::stored) << "the sender hears the verdict";
}

TEST(FileChannel, TheLargestFileArrivesIntactFromThePhone) { expectLargestFileArrivesIntact(true); }
TEST(FileChannel, TheLargestFileArrivesIntactFromTheHost) { expectLargestFileArrivesIntact(false); }

}  // namespace
}  // namespace morlane
