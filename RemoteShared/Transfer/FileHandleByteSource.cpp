/*
 * Reads a regular file through a POSIX descriptor that the object owns from construction until
 * close(), which the destructor also calls. The size is fixed at opening, and reads move the
 * descriptor's own position forward.
 */
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RemoteShared/Records/FileFrame.hpp"

namespace morlane {

namespace {
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

FileHandleByteSource::FileHandleByteSource(const std::filesystem::path& file, std::function<void()> onClose)
    : onClose_(std::move(onClose)) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) throwErrno("stat");
    // Checked before opening because opening a FIFO for reading can block until a writer appears.
    if (!S_ISREG(info.st_mode)) throw FileTransferError(FileTransferStatus::unsupported);
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throwErrno("open");
    // The file may have been swapped between the look and the open: trust the open file only.
    struct stat opened {};
    if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand here.
        fd_ = -1;
        throw FileTransferError(FileTransferStatus::unsupported);
    }
    byteCount_ = static_cast<std::int64_t>(opened.st_size);
}

FileHandleByteSource::~FileHandleByteSource() { close(); }

Bytes FileHandleByteSource::read(std::size_t maximum) {
    Bytes out(maximum);
    std::size_t filled = 0;
    while (filled < maximum) {
        const ssize_t n = ::read(fd_, out.data() + filled, maximum - filled);
        if (n < 0) {
            // A signal interrupted the call before any data was read, so it is simply repeated.
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

void FileHandleByteSource::close() {
    if (closed_) return;
    // Set first, so a nested or later close() returns early and onClose_ runs once.
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (onClose_) onClose_();
}

}  // namespace morlane
