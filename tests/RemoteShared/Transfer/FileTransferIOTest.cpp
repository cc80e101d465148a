/*
 * Exercises FileTransferIO, which turns a byte source into chunk messages and chunk messages back
 * into a stored file, on a manual queue, so the tests decide when queued work runs and time
 * passes. Sending tests put a source on a fake link and compare the payload sizes it recorded;
 * receiving tests feed encoded chunks and a digest towards a sink in a temporary folder. Both read
 * the outcome from a shared event list, filled by a callback installed before each test body.
 * Looped cases reuse one transfer id, so they clear that list and replace the link or lease first.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::FakeFileChannelLink;
using testing::TemporaryFolder;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Each byte depends only on its index (3, 34, 65, ...), so a shorter pattern is a prefix of a
// longer one, and neighbouring bytes differ, which lets a digest notice shifted data. The sequence
// repeats every 256 bytes.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 3) & 0xff);
    return b;
}

// A source that promises more bytes than it has.
class ShortSource final : public FileByteSource {
public:
    // 400 more than the 600 bytes that inner holds, so reading runs dry before the announced size
    // is reached.
    std::int64_t byteCount() const override { return 1000; }
    Bytes read(std::size_t maximum) override { return inner.read(maximum); }
    void close() override { ++closes; }
    DataByteSource inner{pattern(600)};
    int closes = 0;
};

// The queue is declared before io because io is built with a reference to it and a clock callback
// that reads it; members are built in declaration order and destroyed in reverse.
class FileTransferIOTest : public ::testing::Test {
public:
    ManualExecutor queue;
    std::shared_ptr<FileTransferIO> io = FileTransferIO::make(queue, [this] { return queue.clock().uptimeSeconds(); });
    std::shared_ptr<FakeFileChannelLink> link = std::make_shared<FakeFileChannelLink>();
    std::vector<FileTransferIO::Event> events;

    void SetUp() override {
        io->setEvents([this](FileTransferIO::Delivery d) { events.push_back(d.event); });
    }
    // Reserves the id, starts sending over whatever link the fixture holds at that moment, and
    // runs the queue until nothing is ready. A test must therefore set up the link before calling
    // this. The returned handle is what stopSending needs; a transfer held back by the link is
    // still pending on return.
    std::shared_ptr<FileTransferIO::Outgoing> sendData(std::shared_ptr<FileByteSource> source, std::size_t chunk = 65508,
                                                        std::uint64_t highWater = 2097152) {
        auto work = io->reserveSending(kID, std::move(source));
        io->beginSending(work, link, chunk, highWater, FilePacer{});
        queue.runUntilIdle();
        return work;
    }
};

// A message carries 28 bytes besides its payload, so the payload is the smaller of the chunk size
// and messageBytes - 28. With 2048 that is 2020, and 5000 bytes go out as 2020 + 2020 + 960. With
// 65536 it is 65508, equal to the chunk size, which leaves 34492 of 100000.
TEST_F(FileTransferIOTest, ChunkSizesFollowTheBudgetAndTheDigestCoversEveryByte) {
    struct Case {
        const char* name;
        std::int64_t messageBytes;
        std::size_t chunk;
        std::size_t fileBytes;
        std::vector<std::size_t> payloads;
    };
    const Case cases[] = {
        {"small budget message", 2048, 65508, 5000, {2020, 2020, 960}},
        {"direct route fast lane", 65536, 65508, 100000, {65508, 34492}},
        {"relayed route", 16384, 16356, 20000, {16356, 3644}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link = std::make_shared<FakeFileChannelLink>();
        link->messageBytes = c.messageBytes;
        events.clear();
        const Bytes data = pattern(c.fileBytes);
        sendData(std::make_shared<DataByteSource>(data), c.chunk);
        EXPECT_EQ(link->sentPayloads(), c.payloads);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<FileTransferIO::Sent>(events[0]));
        // The digest is taken over the file's bytes alone, so it is the same however the file was
        // cut into chunks.
        EXPECT_EQ(std::get<FileTransferIO::Sent>(events[0]).digest, hexEncode(crypto::sha256(data)));
    }
}

// The 16356 byte payload makes a 16384 byte message. With 20000 bytes buffered the sum is 36384,
// over the limit of 32768, so the pump waits. It resumes at half the limit: 16385 is still one too
// many, while 16384 lets the message go and fills the queue to exactly 32768, which is allowed.
TEST_F(FileTransferIOTest, AFullSendQueueWaitsUntilItHasDrainedToHalf) {
    link->messageBytes = 16384;
    link->buffered = 20000;
    sendData(std::make_shared<DataByteSource>(pattern(16356)), 16356, 32768);
    EXPECT_TRUE(link->sentPayloads().empty()) << "16384 more bytes do not fit under 32768";
    link->buffered = 16385;
    io->wake();
    // Moving the clock as well as waking the pump shows that neither a wake nor 50 ms of waiting
    // gets the chunk out early.
    queue.advance(std::chrono::milliseconds(50));
    EXPECT_TRUE(link->sentPayloads().empty()) << "above half the limit the pump keeps waiting";
    link->buffered = 16384;
    io->wake();
    queue.runUntilIdle();
    EXPECT_EQ(link->sentPayloads(), std::vector<std::size_t>{16356});
}

TEST_F(FileTransferIOTest, SendingFailuresEndWithTheirStatus) {
    struct Case {
        const char* name;
        std::function<void(FakeFileChannelLink&)> setup;
        bool shortSource;
        FileTransferStatus status;
    };
    const Case cases[] = {
        {"source shorter than announced", [](FakeFileChannelLink&) {}, true, FileTransferStatus::unreadable},
        {"channel not open", [](FakeFileChannelLink& l) { l.open = false; }, false, FileTransferStatus::connectionLost},
        {"send refused", [](FakeFileChannelLink& l) { l.sendSucceeds = false; }, false, FileTransferStatus::connectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link = std::make_shared<FakeFileChannelLink>();
        // Gives payloads of 528 - 28 = 500 bytes, so 1000 bytes need more than one chunk and the
        // short source fails in the middle of the transfer, not at its first read.
        link->messageBytes = 528;
        // Applied to a link made for this case, so a closed channel or refused send does not carry
        // over into the next one.
        c.setup(*link);
        events.clear();
        auto source = std::make_shared<ShortSource>();
        sendData(c.shortSource ? std::static_pointer_cast<FileByteSource>(source)
                               : std::make_shared<DataByteSource>(pattern(1000)));
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<FileTransferIO::SendFailed>(events[0]));
        EXPECT_EQ(std::get<FileTransferIO::SendFailed>(events[0]).status, c.status);
        // In the other cases this source is never handed to the transfer, so its close count says
        // nothing there.
        if (c.shortSource) {
            EXPECT_EQ(source->closes, 1);
        }
    }
}

// The link withholds permission, so the transfer is still pending when it is stopped. Permission,
// a wake and a second of time afterwards must not revive it. The caller who stops gets no
// SendFailed event, yet the source is still closed, exactly once.
TEST_F(FileTransferIOTest, AStoppedTransferSendsNothingMoreAndReportsNothing) {
    link->permits = false;
    auto source = std::make_shared<ShortSource>();
    auto work = sendData(source);
    io->stopSending(work);
    link->permits = true;
    io->wake();
    queue.advance(std::chrono::seconds(1));
    EXPECT_TRUE(link->sentPayloads().empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(source->closes, 1);
}

class FileReceiveTest : public FileTransferIOTest {
public:
    TemporaryFolder folder;
    FileTransferIO::Lease lease = TransferEffectLease::make();

    // Runs the queue so that ReceiverReady is already in events before the first chunk is fed. The
    // lease passed here is the one stopReceiving later takes to end this reception.
    void admit(std::int64_t bytes) {
        auto sink = std::make_shared<FolderFileSink>(folder.path(), folder.path(), "file.bin", kID, nullptr);
        io->beginReceiving(kID, bytes, sink, lease);
        queue.runUntilIdle();
    }
    // The range offset + length must lie inside data, even when the test means to exceed the
    // announced size; that is why such a test passes a longer buffer.
    void chunk(const Bytes& data, std::size_t offset, std::size_t length, const char* id = kID) {
        io->receive(*FileChunk::encode(id, static_cast<std::int64_t>(offset), ByteView(data).subspan(offset, length)));
        queue.runUntilIdle();
    }
    // The directory iterator also lists names that begin with a dot, so a leftover partial file
    // shows up here.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder.path())) names.push_back(e.path().filename());
        return names;
    }
    std::optional<FileTransferIO::ReceivedFile> ended() const {
        for (const auto& e : events)
            if (auto* r = std::get_if<FileTransferIO::ReceivedFile>(&e)) return *r;
        return std::nullopt;
    }
};

// A file counts as stored once both its 3000 bytes and a matching digest are in, in either order;
// a digest that comes first has to be kept until the last chunk. The queue runs only at the end,
// so chunks are handed over without waiting for ReceiverReady.
TEST_F(FileReceiveTest, TheDigestMayComeBeforeOrAfterTheLastChunk) {
    for (const bool digestFirst : {true, false}) {
        SCOPED_TRACE(digestFirst ? "digest first" : "digest last");
        TemporaryFolder f;
        lease = TransferEffectLease::make();
        events.clear();
        auto sink = std::make_shared<FolderFileSink>(f.path(), f.path(), "file.bin", kID, nullptr);
        io->beginReceiving(kID, 3000, sink, lease);
        const Bytes data = pattern(3000);
        const std::string digest = hexEncode(crypto::sha256(data));
        if (digestFirst) io->receiveDigest(kID, digest);
        io->receive(*FileChunk::encode(kID, 0, ByteView(data).subspan(0, 2000)));
        io->receive(*FileChunk::encode(kID, 2000, ByteView(data).subspan(2000)));
        if (!digestFirst) io->receiveDigest(kID, digest);
        queue.runUntilIdle();
        ASSERT_TRUE(std::holds_alternative<FileTransferIO::ReceiverReady>(events.front()));
        auto* last = std::get_if<FileTransferIO::ReceivedFile>(&events.back());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->status, FileTransferStatus::stored);
        ASSERT_TRUE(last->url);
        std::ifstream in(*last->url, std::ios::binary);
        const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, data);
        EXPECT_FALSE(std::filesystem::exists(sink->partial()));
    }
}

// Chunks must follow on exactly: after bytes 0 to 99 the next offset is 100, so both 200 and 50
// are refused. A chunk of 1001 bytes exceeds the admitted 1000. A second digest is refused even
// when it equals the first and is correct for the data.
TEST_F(FileReceiveTest, BadDataEndsTheTransferAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::function<void(FileReceiveTest&, const Bytes&)> feed;
    };
    const Case cases[] = {
        {"gap", [](FileReceiveTest& t, const Bytes& d) { t.chunk(d, 0, 100); t.chunk(d, 200, 100); }},
        {"overlap", [](FileReceiveTest& t, const Bytes& d) { t.chunk(d, 0, 100); t.chunk(d, 50, 100); }},
        {"beyond the size", [](FileReceiveTest& t, const Bytes& d) { t.chunk(d, 0, 1001); }},
        {"not a chunk", [](FileReceiveTest& t, const Bytes&) { t.io->receive(toBytes("hello")); t.queue.runUntilIdle(); }},
        {"digest mismatch", [](FileReceiveTest& t, const Bytes& d) {
             t.chunk(d, 0, 1000);
             t.io->receiveDigest(kID, std::string(64, 'a'));
             t.queue.runUntilIdle();
         }},
        {"second digest", [](FileReceiveTest& t, const Bytes& d) {
             t.io->receiveDigest(kID, hexEncode(crypto::sha256(ByteView(d).subspan(0, 1000))));
             t.io->receiveDigest(kID, hexEncode(crypto::sha256(ByteView(d).subspan(0, 1000))));
             t.queue.runUntilIdle();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lease = TransferEffectLease::make();
        events.clear();
        admit(1000);
        c.feed(*this, pattern(1001));
        const auto end = ended();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, FileTransferStatus::invalid);
        EXPECT_TRUE(files().empty()) << "the partial file is removed";
    }
}

// A well-formed chunk with another id is ignored and leaves the current transfer alone, unlike an
// unparsable message, which ends it. Stopping adds no event either, so the count stays at one even
// when a late chunk arrives.
TEST_F(FileReceiveTest, ChunksOfAnotherTransferOrWithoutAdmissionAreDropped) {
    const Bytes data = pattern(100);
    chunk(data, 0, 100);  // nothing admitted yet
    EXPECT_TRUE(events.empty());
    admit(100);
    chunk(data, 0, 100, "ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(events.size(), 1u) << "only receiverReady";
    io->stopReceiving(lease);
    queue.runUntilIdle();
    chunk(data, 0, 100);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(files().empty()) << "stopping removes the partial file";
}

}  // namespace
}  // namespace morlane
