#pragma once

#include <filesystem>
#include <functional>

#include "RemoteShared/Transfer/FileByteSource.hpp"

namespace morlane {

// Reads a regular file the user picked. Used by one thread at a time (the transfer I/O queue).
class FileHandleByteSource final : public FileByteSource {
public:
    // Throws FileTransferError(unsupported) for anything but a regular file, and
    // std::system_error when the file cannot be examined or opened.
    FileHandleByteSource(const std::filesystem::path& file, std::function<void()> onClose);
    ~FileHandleByteSource() override;
    FileHandleByteSource(const FileHandleByteSource&) = delete;
    FileHandleByteSource& operator=(const FileHandleByteSource&) = delete;

    std::int64_t byteCount() const override { return byteCount_; }
    // Throws std::system_error on a read error.
    Bytes read(std::size_t maximum) override;
    void close() override;

private:
    std::int64_t byteCount_ = 0;
    int fd_ = -1;
    std::function<void()> onClose_;
    bool closed_ = false;
};

}  // namespace morlane
