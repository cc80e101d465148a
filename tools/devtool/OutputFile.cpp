/*
 * Writes a command's output through a file descriptor and remembers the first error, which makes
 * every later write fail and close() return false. open() must succeed before write() does
 * anything, and close() gives the final verdict; the destructor only releases the descriptor,
 * unchecked.
 */
#include "tools/devtool/OutputFile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlane::devtool {

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::fail(const char* verb, int code) {
    // Only the first failure is kept, as it names the cause.
    if (error_.empty()) error_ = std::string("cannot ") + verb + " " + path_.string() + ": " + std::strerror(code);
}

bool OutputFile::open(const std::filesystem::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        fail("write", errno);
        return false;
    }
    struct stat st {};
    // Remembered so that discard() never removes a device or a pipe.
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    return true;
}

bool OutputFile::write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }

bool OutputFile::write(const void* data, std::size_t size) {
    if (failed() || fd_ < 0) return false;
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, at, size);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 would repeat forever, so it counts as an I/O error.
        if (n <= 0) {
            fail("write", n < 0 ? errno : EIO);
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::close() {
    if (fd_ >= 0) {
        if (::close(fd_) != 0) fail("write", errno);
        fd_ = -1;
    }
    return !failed();
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (regular_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace morlane::devtool
