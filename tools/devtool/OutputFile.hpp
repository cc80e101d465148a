#pragma once

// A file a command writes, every write and the close checked, so that a full disk or a
// vanished folder is reported instead of a short file. A regular file left incomplete by a
// failure is removed with discard(); devices and pipes are left alone. Used by one thread at a
// time (callers that write from an encoder thread hold their own lock).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace morlane::devtool {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates or truncates `path`; false with error() set when it cannot.
    bool open(const std::filesystem::path& path);
    // Writes all of `bytes`; false with error() set on the first failure (later writes fail too).
    bool write(std::span<const std::uint8_t> bytes);
    bool write(const void* data, std::size_t size);
    // Closes the file; false with error() set when a write or the close failed.
    bool close();
    // Closes and removes the file when it is a regular file this object created or truncated.
    void discard();

    bool failed() const { return !error_.empty(); }
    // "cannot write <path>: <reason>", or empty.
    const std::string& error() const { return error_; }

private:
    void fail(const char* verb, int code);

    std::filesystem::path path_;
    int fd_ = -1;
    bool regular_ = false;
    std::string error_;
};

}  // namespace morlane::devtool
