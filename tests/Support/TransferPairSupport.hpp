#pragma once

// Two file-transfer engines, a host end (takes offers it did not ask for, serves requests)
// and a phone end, joined by their control frames and a fake "file" channel each way.

#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "FakeFileChannelLink.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Transfer/FileTransferEngine.hpp"

namespace morlane::testing {

struct TransferEnd {
    std::shared_ptr<FakeFileChannelLink> link;  // this end's outgoing channel, when it is the fake
    std::shared_ptr<FileChannelLink> channel;   // this end's outgoing channel
    std::shared_ptr<FileTransferIO> io;
    std::shared_ptr<FileTransferEngine> engine;
    std::vector<FileFrame> sentFrames;
    std::vector<FileTransferFinish> finishes;
    bool controlOpen = true;
};

// Lives on the main executor. Frames sent by one end reach the other on `main`, later.
class TransferPair {
public:
    TransferPair(Executor& main, Executor& hostQueue, Executor& phoneQueue, std::function<double()> clock);
    // The same over the given channels; their owner hands each incoming file message to the
    // receiving end's `io->receive` and wakes the sending end's `io->wake()`.
    TransferPair(Executor& main, Executor& hostQueue, Executor& phoneQueue, std::function<double()> clock,
                 std::shared_ptr<FileChannelLink> hostChannel, std::shared_ptr<FileChannelLink> phoneChannel);
    TransferEnd host;
    TransferEnd phone;

private:
    static void join(TransferEnd& from, TransferEnd& to, Executor& main);
};

// An in-memory sink that records what happened to it.
class MemorySink final : public FileByteSink {
public:
    void write(ByteView bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
    std::filesystem::path commit() override {
        committed = true;
        return "/memory/received";
    }
    void discard() override { discarded = true; }
    Bytes data;
    bool committed = false;
    bool discarded = false;
};

// A sink that only counts, so that a measured figure is the transfer path and not the memory
// behind it.
class CountingSink final : public FileByteSink {
public:
    void write(ByteView bytes) override { written += bytes.size(); }
    std::filesystem::path commit() override {
        committed = true;
        return "/dev/null";
    }
    void discard() override {}
    std::size_t written = 0;
    bool committed = false;
};

// A sink that hashes what it is given as it arrives and keeps nothing, so that a file of any
// size is checked without holding it in memory or writing it a second time.
class HashingSink final : public FileByteSink {
public:
    void write(ByteView bytes) override {
        hasher_.update(bytes);
        written += bytes.size();
    }
    std::filesystem::path commit() override {
        digest = hexEncode(hasher_.finish());
        return "/dev/null";
    }
    void discard() override { discarded = true; }
    std::uint64_t written = 0;
    std::string digest;  // as sha256sum prints it, once committed
    bool discarded = false;

private:
    crypto::Sha256Hasher hasher_;
};

// Admits every offer to `end` into `folder` (partial files there too).
void admitInto(TransferEnd& end, const std::filesystem::path& folder);

// The digest sha256sum prints for `file` (64 hex digits), empty when it could not run.
std::string sha256sum(const std::filesystem::path& file);

// A file of `size` bytes in which every 4 KiB block starts with its own offset and a tag drawn
// for the file, and goes on with a pattern made from both: a chunk that arrives twice, out of
// place or from another file changes the digest. False when it failed.
bool makePatternFile(const std::filesystem::path& file, std::int64_t size);

// A fresh private folder under the system's temporary folder, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace morlane::testing
