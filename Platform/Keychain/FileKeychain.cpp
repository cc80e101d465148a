/*
 * Stores each keychain item as one file in a private folder. Every public operation on items takes
 * the mutex and opens the folder anew, then works relative to that descriptor, so replacing the
 * folder's path midway does not redirect it. Adding and updating differ only in the existence
 * check before the shared write(), which replaces a file by renaming a finished temporary one. A
 * persistent reference is the item's file name as bytes: copyMatching() gives it out and
 * deleteItem() takes it back. The mutex covers one object, not other processes using the same
 * folder.
 */
#include "Platform/Keychain/FileKeychain.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace morlane {

namespace {

constexpr std::string_view kSuffix = ".item";
constexpr std::size_t kMaxItemBytes = 16 * 1024 * 1024;

class FD {
public:
    explicit FD(int fd) : fd_(fd) {}
    ~FD() {
        if (fd_ >= 0) ::close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::int32_t statusFor(int error) {
    switch (error) {
    case ENOENT:
        return KeychainStatus::itemNotFound;
    default:
        return KeychainStatus::ioError;
    }
}

// Accepts two non-empty lowercase hex parts joined by one dot, then the suffix: "6162.63.item"
// passes, while "61.62.63.item" fails at its second dot. A slash is not a hex digit, so a name
// that passes stays within the folder.
bool isItemName(std::string_view name) {
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
    std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    std::size_t dot = stem.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        char c = stem[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex && i != dot) return false;
    }
    return name.size() <= 255;
}

// Reads a regular file whole without following a symbolic link.
std::int32_t readItem(int folderFD, const std::string& name, Bytes& out) {
    FD fd(::openat(folderFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // With O_NOFOLLOW, ELOOP means the name is a symbolic link: something is there, so it is not
    // reported as a missing item.
    if (fd.get() < 0) return errno == ELOOP ? KeychainStatus::ioError : statusFor(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::size_t>(st.st_size) > kMaxItemBytes) {
        return KeychainStatus::ioError;
    }
    out.clear();
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return KeychainStatus::ioError;
        if (n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        // Checked again while reading, because the file can grow after fstat(). On failure out may
        // hold part of the data, which copyMatching() discards.
        if (out.size() > kMaxItemBytes) return KeychainStatus::ioError;
    }
    return KeychainStatus::success;
}

// A false result has two meanings, told apart by status: itemNotFound when the name is absent,
// ioError when the lookup itself failed. A symbolic link counts as existing, since it is not
// followed.
bool itemExists(int folderFD, const std::string& name, std::int32_t& status) {
    struct stat st {};
    if (::fstatat(folderFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = statusFor(errno);
        return false;
    }
    status = KeychainStatus::success;
    return true;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::string FileKeychain::fileName(std::string_view service, std::string_view account) {
    // Hex doubles the length: service "ab" and account "c" give "6162.63.item". With the dot and
    // the suffix, service and account can have 124 bytes together before the name passes 255.
    return hexEncode(asBytes(service)) + "." + hexEncode(asBytes(account)) + std::string(kSuffix);
}

int FileKeychain::openFolder(std::int32_t& status) const {
    std::error_code error;
    // The error is ignored here, because a parent that is still missing makes the mkdir() below
    // fail.
    if (folder_.has_parent_path()) std::filesystem::create_directories(folder_.parent_path(), error);
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        status = KeychainStatus::ioError;
        return -1;
    }
    // mkdir() also reports EEXIST for a plain file or a link, which these flags refuse. The caller
    // owns the returned descriptor.
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
        if (fd >= 0) ::close(fd);
        status = KeychainStatus::ioError;
        return -1;
    }
    status = KeychainStatus::success;
    return fd;
}

// Replaces any item of that name, so callers check for existence first, under the lock.
std::int32_t FileKeychain::write(int folderFD, const std::string& name, ByteView data) const {
    std::string temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temporary = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + "-" + name;
        // Cutting removes only the end of the item name; the process id and attempt number in
        // front still tell attempts apart.
        if (temporary.size() > 255) temporary.resize(255);
        raw = ::openat(folderFD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken, such as a leftover temporary file, is worth another attempt.
        if (raw < 0 && errno != EEXIST) return KeychainStatus::ioError;
    }
    if (raw < 0) return KeychainStatus::ioError;
    FD fd(raw);
    // The umask can take bits away from the mode given to openat(), so it is set again.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the final name does not come to stand for content
    // that has not reached the disk. The folder is synced after it to make the rename itself last.
    ok = ok && ::fsync(fd.get()) == 0;
    ok = ok && ::renameat(folderFD, temporary.c_str(), folderFD, name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(folderFD, temporary.c_str(), 0);
        return KeychainStatus::ioError;
    }
    ::fsync(folderFD);
    return KeychainStatus::success;
}

KeychainMatch FileKeychain::copyMatching(const KeychainQuery& query) {
    std::lock_guard lock(mutex_);
    std::int32_t status = 0;
    FD folder(openFolder(status));
    if (folder.get() < 0) return {status, {}};
    const std::string name = fileName(query.service, query.account);

    KeychainMatch match{KeychainStatus::success, {}};
    Bytes value;
    switch (query.result) {
    case KeychainQuery::Result::none:
        itemExists(folder.get(), name, status);
        return {status, {}};
    case KeychainQuery::Result::data:
        status = readItem(folder.get(), name, value);
        break;
    case KeychainQuery::Result::persistentReference:
        if (itemExists(folder.get(), name, status)) value = toBytes(name);
        break;
    }
    if (status != KeychainStatus::success) return {status, {}};
    // The name is exact, so a match for all items holds one element at most.
    if (query.matchAll) {
        match.result = std::vector<Bytes>{std::move(value)};
    } else {
        match.result = std::move(value);
    }
    return match;
}

std::int32_t FileKeychain::add(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    std::int32_t status = 0;
    FD folder(openFolder(status));
    if (folder.get() < 0) return status;
    const std::string name = fileName(service, account);
    // Check and write share one lock; otherwise two threads could both find the name free, and the
    // later rename would replace the first item.
    if (itemExists(folder.get(), name, status)) return KeychainStatus::duplicateItem;
    if (status != KeychainStatus::itemNotFound) return status;
    return write(folder.get(), name, data);
}

std::int32_t FileKeychain::update(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    std::int32_t status = 0;
    FD folder(openFolder(status));
    if (folder.get() < 0) return status;
    const std::string name = fileName(service, account);
    if (!itemExists(folder.get(), name, status)) return status;
    return write(folder.get(), name, data);
}

std::int32_t FileKeychain::deleteItem(ByteView persistentReference) {
    std::lock_guard lock(mutex_);
    const std::string name = toString(persistentReference);
    // The reference comes from the caller, so its form is checked before it is used as a path.
    if (!isItemName(name)) return KeychainStatus::itemNotFound;
    std::int32_t status = 0;
    FD folder(openFolder(status));
    if (folder.get() < 0) return status;
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return statusFor(errno);
    ::fsync(folder.get());
    return KeychainStatus::success;
}

}  // namespace morlane
