/*
 * Finds the user's folders from the environment with fallbacks under home, and creates, writes,
 * reads and sweeps the files kept there. writeFileAtomically and sweepStaleTemporaries work as a
 * pair: they share the shape of the temporary's name and an flock that marks it as in use.
 * ensureFolder and writeFileAtomically throw through fail, while reading, sweeping and setting
 * aside report failure in what they return.
 */
#include "Foundation/Paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace morlane::paths {

namespace fs = std::filesystem;

namespace {

// The error comes in as a value because cleanup calls such as close and unlink can overwrite errno
// before the throw.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// An environment folder counts only when set to an absolute path; relative values are
// ignored as the XDG base directory rules require.
std::optional<fs::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

fs::path configHome() {
    if (auto path = absoluteEnv("XDG_CONFIG_HOME")) return *path;
    return home() / ".config";
}

// Reads one entry of user-dirs.dirs: NAME="$HOME/relative" or NAME="/absolute".
std::optional<fs::path> userDir(std::string_view name) {
    std::ifstream in(configHome() / "user-dirs.dirs");
    if (!in) return std::nullopt;
    std::optional<fs::path> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // Only a prefix match so far; the '=' test below rejects longer names, since
        // XDG_DOWNLOAD_DIR_OLD would leave "_OLD" in front of it.
        if (rest.substr(0, name.size()) != name) continue;
        rest.remove_prefix(name.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '"') continue;
        rest.remove_prefix(1);

        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const char c = rest[i];
            // A backslash makes the next character literal, so an escaped quote joins the value
            // instead of closing it.
            if (c == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value.push_back(c);
            }
        }
        // A line without its closing quote is skipped, and a value found on an earlier line stays.
        if (!closed) continue;

        fs::path path;
        constexpr std::string_view kHome = "$HOME";
        // The character after $HOME must be a slash or the end, so "$HOMES/x" is not taken for the
        // home folder.
        if (value.rfind(kHome, 0) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            // The leading slashes must go: joining home() with "/Downloads" would discard home and
            // give "/Downloads", while the tail "Downloads" lands beneath it.
            std::string tail = value.substr(kHome.size());
            while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
            path = tail.empty() ? home() : home() / tail;
        } else if (!value.empty() && value.front() == '/') {
            path = value;
        } else {
            continue;
        }
        found = path;  // a later line overrides an earlier one, as when the file is sourced
    }
    return found;
}

}  // namespace

fs::path home() {
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return value;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed size to suggest, hence the fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only a null result tells that case
    // apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

fs::path applicationSupport() {
    if (auto path = absoluteEnv("XDG_DATA_HOME")) return *path;
    return home() / ".local" / "share";
}

fs::path caches() {
    if (auto path = absoluteEnv("XDG_CACHE_HOME")) return *path;
    return home() / ".cache";
}

fs::path configuration() { return configHome(); }

fs::path downloads() {
    if (auto path = userDir("XDG_DOWNLOAD_DIR")) return *path;
    return home() / "Downloads";
}

void ensureFolder(const fs::path& folder, mode_t mode) {
    if (folder.empty()) fail("ensureFolder", folder, ENOENT);
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        // stat follows links, so a parent that is a link to a folder is accepted; only the final
        // folder must not be one.
        struct stat parentInfo{};
        if (::stat(parent.c_str(), &parentInfo) != 0) {
            if (errno != ENOENT) fail("ensureFolder", parent, errno);
            // Only missing parents are created and given the mode. For /a/b/c with /a present, b
            // is made before c and /a keeps its mode. The recursion ends at an existing parent, at
            // the root or at an empty parent.
            ensureFolder(parent, mode);
        } else if (!S_ISDIR(parentInfo.st_mode)) {
            fail("ensureFolder", parent, ENOTDIR);
        }
    }

    // EEXIST is accepted because the folder may be there already or another process may have just
    // made it. The open below finds out what really stands there.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) fail("ensureFolder", folder, errno);

    // Open without following a link, so that a link swapped in never gets its target's mode changed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before lstat can overwrite it. The link is looked up separately because open with
        // both O_DIRECTORY and O_NOFOLLOW may report ENOTDIR for one.
        const int error = errno;
        struct stat info{};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            fail("ensureFolder: a symbolic link stands in place of the folder", folder, ELOOP);
        }
        fail("ensureFolder", folder, error);
    }
    struct stat info{};
    int error = 0;
    // mkdir's mode is reduced by the umask, and an existing folder may have another mode, so the
    // exact bits are set here. An existing 0755 folder becomes 0700 when that is asked for.
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) fail("ensureFolder", folder, error);
}

namespace {

// The name of the file whose writeFileAtomically temporary `entry` is (".NAME." and mkostemp's
// six letters or digits), or nothing when `entry` is not shaped as one.
std::optional<std::string_view> temporaryTarget(std::string_view entry) {
    constexpr std::size_t kRandom = 6;
    // Two dots, six random characters and at least one character of name make nine.
    // ".state.json.a1B2c3" has 18 characters, its second dot at index 11, and yields the 10
    // characters "state.json".
    if (entry.size() < 2 + kRandom + 1 || entry.front() != '.') return std::nullopt;
    if (entry[entry.size() - kRandom - 1] != '.') return std::nullopt;
    for (const char c : entry.substr(entry.size() - kRandom)) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return std::nullopt;
    }
    return entry.substr(1, entry.size() - kRandom - 2);
}

}  // namespace

void writeFileAtomically(const fs::path& file, ByteView contents, mode_t mode) {
    // The temporary must share the destination's folder, since rename cannot cross file systems.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const auto name = file.filename().string();
    if (name.empty() || name == "." || name == "..") fail("writeFileAtomically", file, EISDIR);

    // The temporary is held locked until it is renamed or removed: a sweep at a later start
    // removes only temporaries nobody holds, the ones a killed writer left. A sweep may take a
    // temporary in the moment before it is locked; it is then unlinked and a new one is made.
    int fd = -1;
    std::string pattern;
    for (int attempt = 0; fd < 0; ++attempt) {
        // Rebuilt on each attempt because mkostemp writes the chosen name over the X's.
        pattern = (folder / ("." + name + ".XXXXXX")).string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created with O_EXCL, mode 0600
        if (fd < 0) fail("writeFileAtomically: temporary file", file, errno);
        struct stat held{};
        // Waits if a sweep holds the lock at this moment; the link count then tells whether that
        // sweep removed the name.
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            fail("writeFileAtomically: temporary file", file, error);
        }
        if (held.st_nlink == 0) {
            ::close(fd);
            fd = -1;
            // Attempts count from 0, so the fourth lost temporary gives up.
            if (attempt >= 3) fail("writeFileAtomically: temporary file", file, ENOENT);
        }
    }
    const fs::path temporary(pattern);

    // Unlinks before closing, so the lock lasts until the name is gone. fail throws, so control
    // never returns to the line that called this.
    auto abandon = [&](int error) {
        ::unlink(temporary.c_str());
        ::close(fd);
        fail("writeFileAtomically", file, error);
    };

    // Set on the descriptor, free of the umask and before the rename, so the file first appears
    // under its final name with its final mode.
    if (::fchmod(fd, mode) != 0) abandon(errno);
    const auto* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Must come before the rename; otherwise a crash could leave the final name on data that never
    // reached the disk.
    if (::fsync(fd) != 0) abandon(errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) abandon(errno);
    ::close(fd);  // the data is on disk (fsync above); this also drops the lock

    // Make the rename itself durable.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

std::size_t sweepStaleTemporaries(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const auto name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return 0;
    return sweepStaleTemporaries(folder, [&](std::string_view target) { return target == name; });
}

std::size_t sweepStaleTemporaries(const fs::path& folder, const std::function<bool(std::string_view name)>& ours) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    // On success the stream owns dirFd and closedir closes it; only a failure here leaves it to be
    // closed by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const auto target = temporaryTarget(entry->d_name);
        if (!target || target->empty() || !ours(*target)) continue;
        // Opened relative to dirFd, so the entry comes from the folder being listed even if its
        // path changes. O_NONBLOCK keeps a FIFO with a matching name from stalling the sweep.
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // held describes the opened file, named what the name refers to now. They differ when the
        // name was replaced between the open and the lock.
        struct stat held{};
        struct stat named{};
        // Only our own regular files that no live writer holds, and only while the name still
        // names the file locked.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev && ::unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

std::string_view describe(OwnFileRefusal refusal) {
    switch (refusal) {
        case OwnFileRefusal::none: return "readable";
        case OwnFileRefusal::missing: return "missing";
        case OwnFileRefusal::link: return "a symbolic link";
        case OwnFileRefusal::notRegular: return "not a regular file";
        case OwnFileRefusal::tooLarge: return "larger than this program ever writes";
        case OwnFileRefusal::unreadable: return "unreadable";
    }
    return "unreadable";
}

OwnFileRead readOwnFile(const fs::path& file, std::size_t maxBytes) {
    OwnFileRead result;
    // Clears the contents, so bytes read before a failure never accompany a refusal.
    auto refuse = [&](OwnFileRefusal refusal, int error = 0) {
        result.refusal = refusal;
        result.error = error;
        result.contents.clear();
        return result;
    };
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return refuse(OwnFileRefusal::missing, error);
        struct stat info{};
        // ELOOP can also come from a loop of links among the parent folders, so lstat confirms
        // that the file itself is the link.
        if (error == ELOOP && ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return refuse(OwnFileRefusal::link, error);
        }
        return refuse(OwnFileRefusal::unreadable, error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    if (::fstat(fd, &info) != 0) return refuse(OwnFileRefusal::unreadable, errno);
    if (!S_ISREG(info.st_mode)) return refuse(OwnFileRefusal::notRegular);
    // An early exit by the reported size; the loop below enforces the bound again on what is
    // actually read.
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return refuse(OwnFileRefusal::tooLarge);
    result.contents.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // Read to the end, one byte past the bound at most: the file may grow while it is read.
    for (;;) {
        // A full buffer must grow, as a read of zero bytes would look like the end of the file.
        // With 100 bytes filled and a bound of 1000 it grows to min(1001, 4096) = 1001; the next
        // read returns 0 and the contents shrink back to 100. If all 1001 fill up, the file is too
        // large.
        if (filled == result.contents.size()) {
            if (result.contents.size() > maxBytes) return refuse(OwnFileRefusal::tooLarge);
            result.contents.resize(std::min(maxBytes + 1, std::max<std::size_t>(filled * 2, 4096)));
        }
        const ssize_t n = ::read(fd, result.contents.data() + filled, result.contents.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(OwnFileRefusal::unreadable, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) return refuse(OwnFileRefusal::tooLarge);
    result.contents.resize(filled);
    return result;
}

std::optional<fs::path> setAside(const fs::path& file) {
    fs::path aside = file;
    // Appends to the whole name: settings.json becomes settings.json.corrupt.
    aside += ".corrupt";
    if (::rename(file.c_str(), aside.c_str()) != 0) return std::nullopt;
    return aside;
}

}  // namespace morlane::paths
