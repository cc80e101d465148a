#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Foundation/Bytes.hpp"

namespace morlane {

// Where the bytes of an outgoing file come from. Used by one thread at a time (the transfer
// I/O queue; the engine only closes a source it refuses to send).
class FileByteSource {
public:
    virtual ~FileByteSource() = default;
    // The size of the file in bytes.
    virtual std::int64_t byteCount() const = 0;
    // The next bytes, at most `maximum`: fewer at the end, none once the end is reached.
    // Throws on a read error.
    virtual Bytes read(std::size_t maximum) = 0;
    // Releases the file; safe to call more than once.
    virtual void close() = 0;
};

// An in-memory source (the phone role and tests).
class DataByteSource final : public FileByteSource {
public:
    explicit DataByteSource(Bytes data) : data_(std::move(data)) {}

    std::int64_t byteCount() const override { return static_cast<std::int64_t>(data_.size()); }
    Bytes read(std::size_t maximum) override {
        const std::size_t n = std::min(maximum, data_.size() - position_);
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                  data_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
        position_ += n;
        return out;
    }
    void close() override {}

private:
    Bytes data_;
    std::size_t position_ = 0;
};

}  // namespace morlane
