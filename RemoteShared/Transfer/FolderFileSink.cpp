/*
 * Stores one incoming file on disk: the constructor opens a partial file, write appends to it, and
 * either commit gives it a free final name or discard removes it. The descriptor fd_ marks the
 * state, and once it is -1, write and commit throw. Failures become FileTransferError statuses,
 * mostly by way of errno. A separate sweep deletes old partial files that no sink finished.
 */
#include "RemoteShared/Transfer/FolderFileSink.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RemoteShared/Records/FileNameSanitizer.hpp"

namespace morlane {

namespace {

constexpr std::string_view kPartialPrefix = ".morlane-";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr int kMaxNameAttempts = 999;

[[noreturn]] void fail(FileTransferStatus status) { throw FileTransferError(status); }

}  // namespace

std::string FolderFileSink::partialName(std::string_view transfer) {
    return std::string(kPartialPrefix) + std::string(transfer) + std::string(kPartialSuffix);
}

FolderFileSink::FolderFileSink(std::filesystem::path folder, const std::filesystem::path& partialFolder,
                               std::string_view name, std::string_view transfer, Finalize finalize)
    : folder_(std::move(folder)), name_(FileNameSanitizer::sanitize(name)), finalize_(std::move(finalize)) {
    // The identifier becomes part of a path: only the well-formed 32 hexadecimal digits.
    if (!FileTransferID::isValid(transfer)) fail(FileTransferStatus::invalid);
    partial_ = partialFolder / partialName(transfer);
    // O_EXCL makes a second sink for the same transfer fail while the partial file exists; EEXIST
    // maps to invalid. O_NOFOLLOW refuses a symbolic link at that name.
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail(statusForErrno(errno));
}

FolderFileSink::~FolderFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FolderFileSink::write(ByteView bytes) {
    if (fd_ < 0) fail(FileTransferStatus::invalid);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: if 6 of 10 are taken, the next round starts at
        // offset 6 with 4 left. An interrupted call is simply repeated.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(statusForErrno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::filesystem::path FolderFileSink::commit() {
    if (fd_ < 0) fail(FileTransferStatus::invalid);
    const int fd = fd_;
    // Given up before closing, so neither discard nor the destructor closes the same number again,
    // which might by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) {
        // Saved first, since the unlink in removePartial can overwrite errno. A failed close
        // counts as a failed transfer because some file systems report write errors only then.
        const int code = errno;
        removePartial();
        fail(statusForErrno(code));
    }
    if (finalize_) {
        try {
            // Runs on the closed partial file before the move, so the file never appears under its
            // final name without this step.
            finalize_(partial_);
        } catch (...) {
            removePartial();
            fail(status(std::current_exception()));
        }
    }
    const auto [stem, extension] = FileNameSanitizer::split(name_);
    // The first round tries the plain name. If "report.pdf" and "report 2.pdf" are taken, the
    // third yields "report 3.pdf". Only EEXIST leads to another round; when all 999 names are
    // taken, the result is busy.
    for (int i = 1; i <= kMaxNameAttempts; ++i) {
        std::string candidate = name_;
        if (i >= 2) {
            candidate = (stem.empty() ? std::string(FileNameSanitizer::fallbackName) : stem) + " " + std::to_string(i);
            if (extension) candidate += "." + *extension;
        }
        const auto destination = folder_ / candidate;
        const int code = moveExclusively(partial_, destination);
        if (code == 0) return destination;
        if (code == EEXIST) continue;
        removePartial();
        fail(statusForErrno(code));
    }
    removePartial();
    fail(FileTransferStatus::busy);
}

// May be called repeatedly or after commit: the partial name is then gone, the unlink fails
// unnoticed, and the committed file is untouched.
void FolderFileSink::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    removePartial();
}

void FolderFileSink::removePartial() noexcept { ::unlink(partial_.c_str()); }

int FolderFileSink::moveExclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The check and the move are one step, so a file created meanwhile is not overwritten. Both
    // paths must lie on one file system; otherwise the error is EXDEV, which becomes invalid.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) return code;
    // The file system cannot rename without replacing: a hard link fails on an existing name
    // just the same, and the partial name is dropped once the final one exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

FileTransferStatus FolderFileSink::statusForErrno(int code) {
    switch (code) {
        case EPERM:
        case EACCES:
        case EROFS:
            return FileTransferStatus::denied;
        case ENOSPC:
        case EDQUOT:
            return FileTransferStatus::diskFull;
        default:
            return FileTransferStatus::invalid;
    }
}

FileTransferStatus FolderFileSink::status(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered beforehand.
    if (!error) return FileTransferStatus::invalid;
    try {
        std::rethrow_exception(error);
    } catch (const FileTransferError& e) {
        return e.status;
    } catch (const std::system_error& e) {
        // Only in these two categories is the value an errno here; numbers from other categories
        // would be misread.
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
            return statusForErrno(e.code().value());
        return FileTransferStatus::invalid;
    } catch (...) {
        return FileTransferStatus::invalid;
    }
}

std::size_t FolderFileSink::sweepStalePartials(const std::filesystem::path& folder, std::chrono::seconds maxAge) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    // A file changed exactly maxAge ago is kept, only older ones go. Each write renews the time,
    // so a transfer still receiving data is spared.
    const std::time_t limit = std::time(nullptr) - static_cast<std::time_t>(maxAge.count());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The name must be 9 + 32 + 8 = 49 characters long, which also keeps the substr below
        // within bounds.
        if (name.size() != kPartialPrefix.size() + 32 + kPartialSuffix.size()) continue;
        if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) continue;
        if (!FileTransferID::isValid(std::string_view(name).substr(kPartialPrefix.size(), 32))) continue;
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link with a matching name is skipped
        // rather than judged by its target.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (info.st_mtime >= limit) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace morlane
