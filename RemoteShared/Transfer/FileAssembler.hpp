#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Records/FileChunk.hpp"

namespace morlane {

// Counts and hashes the bytes of one incoming file and checks the sender's digest. Lives on
// the transfer I/O queue.
class FileAssembler {
public:
    enum class Kind { moreExpected, awaitingDigest, verified, rejected };
    struct Outcome {
        Kind kind;
        std::int64_t received = 0;  // for moreExpected
        bool operator==(const Outcome&) const = default;
    };

    FileAssembler(std::string transfer, std::int64_t expectedBytes)
        : transfer_(std::move(transfer)), expectedBytes_(expectedBytes) {}

    Outcome accept(const FileChunk::Decoded& chunk);
    Outcome receiveDigest(const std::string& digest);

    const std::string& transfer() const { return transfer_; }
    std::int64_t expectedBytes() const { return expectedBytes_; }
    std::int64_t receivedBytes() const { return receivedBytes_; }
    bool finished() const { return finished_; }

private:
    Outcome settle();

    std::string transfer_;
    std::int64_t expectedBytes_;
    std::int64_t receivedBytes_ = 0;
    std::optional<std::string> digest_;
    crypto::Sha256Hasher hasher_;
    bool finished_ = false;
};

}  // namespace morlane
