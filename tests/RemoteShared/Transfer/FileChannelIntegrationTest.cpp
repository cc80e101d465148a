// Files between a host and a phone transfer engine over the real "file" data channel of a
// connected host/phone media session on loopback, with the bulk budget fed as the statistics
// sampling feeds it on a quiet local network; sha256sum is the referee for what arrived.

#include <gtest/gtest.h>

#include <thread>

#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "Support/SessionMediaPairSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace {

using testing::SessionEnd;
using testing::TemporaryFolder;
using testing::TransferEnd;

double uptime() { return Clock::system().uptimeSeconds(); }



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
        double fed = 0;
        if (!media.pump([&] {
                if (uptime() - fed >= 0.5) {
                    testing::observeQuietLan(media.host);
                    testing::observeQuietLan(media.phone);
                    fed = uptime();
                }
                return end.finishes.size() >= count;
            }, std::chrono::minutes(2))) {
            return std::nullopt;
        }
        return end.finishes[count - 1];
    };

    const std::pair<const char*, std::int64_t> sizes[] = {{"one MiB", 1 << 20}, {"64 MiB", 64 << 20}};
    std::size_t round = 0;
    for (const auto& [label, size] : sizes) {
        SCOPED_TRACE(label);
        ++round;
        toSend = sources.path() / ("file-" + std::to_string(size) + ".bin");
        ASSERT_TRUE(testing::makeSparseFile(toSend, size));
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

}  // namespace
}  // namespace morlane
