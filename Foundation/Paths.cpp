#include "Foundation/Paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace morlane::paths {

namespace fs = std::filesystem;

namespace {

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
            if (c == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value.push_back(c);
            }
        }
        if (!closed) continue;

        fs::path path;
        constexpr std::string_view kHome = "$HOME";
        if (value.rfind(kHome, 0) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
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
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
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
        struct stat parentInfo{};
        if (::stat(parent.c_str(), &parentInfo) != 0) {
            if (errno != ENOENT) fail("ensureFolder", parent, errno);
            ensureFolder(parent, mode);
        } else if (!S_ISDIR(parentInfo.st_mode)) {
            fail("ensureFolder", parent, ENOTDIR);
        }
    }

    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) fail("ensureFolder", folder, errno);

    // Open without following a link, so that a link swapped in never gets its target's mode changed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info{};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            fail("ensureFolder: a symbolic link stands in place of the folder", folder, ELOOP);
        }
        fail("ensureFolder", folder, error);
    }
    struct stat info{};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) fail("ensureFolder", folder, error);
}

void writeFileAtomically(const fs::path& file, ByteView contents, mode_t mode) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const auto name = file.filename().string();
    if (name.empty() || name == "." || name == "..") fail("writeFileAtomically", file, EISDIR);

    std::string pattern = (folder / ("." + name + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created with O_EXCL, mode 0600
    if (fd < 0) fail("writeFileAtomically: temporary file", file, errno);
    const fs::path temporary(pattern);

    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail("writeFileAtomically", file, error);
    };

    if (::fchmod(fd, mode) != 0) abandon(errno);
    const auto* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) abandon(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("writeFileAtomically", file, error);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("writeFileAtomically", file, error);
    }

    // Make the rename itself durable.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace morlane::paths
