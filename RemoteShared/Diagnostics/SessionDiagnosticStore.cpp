#include "RemoteShared/Diagnostics/SessionDiagnosticStore.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace fs = std::filesystem;

namespace {

// Removes an entry without following a link: a link is removed itself, a real folder with
// its contents. Failures are ignored.
void removeEntry(const fs::path& path, const fs::file_status& status) {
    std::error_code ignored;
    if (fs::is_directory(status)) {
        fs::remove_all(path, ignored);
    } else {
        fs::remove(path, ignored);
    }
}

// The bytes of a regular file of at most `limit` bytes, opened without following a link;
// nullopt for anything else (the entry may have been swapped since it was listed).
std::optional<std::string> readSmallRegularFile(const fs::path& path, std::uintmax_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    std::optional<std::string> result;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= limit) {
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(limit) + 1);
        std::size_t total = 0;
        bool failed = false;
        while (total < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        // A file that grew past the limit after the size check is refused as well.
        if (!failed && total <= limit) {
            bytes.resize(total);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

fs::path SessionDiagnosticStore::defaultDirectory() {
    return paths::applicationSupport() / "MorlaneLocalDiagnostics";
}

SessionDiagnosticStore::SessionDiagnosticStore(std::optional<fs::path> directory, const Clock& clock)
    : directory_(directory ? std::move(*directory) : defaultDirectory()), clock_(clock) {}

fs::path SessionDiagnosticStore::fileFor(const Uuid& id) const {
    // File names are only ever built from a UUID value, never from outside text.
    return directory_ / (id.uppercaseString() + ".json");
}

std::vector<SessionDiagnosticReport> SessionDiagnosticStore::load() {
    std::error_code ec;
    // The folder itself must be a real folder, not a link to one.
    if (!fs::is_directory(fs::symlink_status(directory_, ec)) || ec) return {};

    // What a write killed before its rename left behind: `.ID.json.XXXXXX`, never written again.
    paths::sweepStaleTemporaries(directory_, [](std::string_view name) { return name.ends_with(".json"); });

    std::vector<fs::path> listing;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        listing.push_back(it->path());
    }
    if (ec) return {};
    // A fixed listing order (by file name) decides ties of createdAt and pruning.
    std::sort(listing.begin(), listing.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

    std::vector<SessionDiagnosticReport> kept;
    for (const auto& path : listing) {
        if (path.extension().native() != ".json") continue;  // not ours: neither read nor removed

        std::error_code statusError;
        const fs::file_status status = fs::symlink_status(path, statusError);
        if (statusError) {
            removeEntry(path, fs::file_status(fs::file_type::unknown));
            continue;
        }
        if (!fs::is_regular_file(status) || fs::is_symlink(status)) {
            removeEntry(path, status);
            continue;
        }
        const auto bytes = readSmallRegularFile(path, kMaxFileBytes);
        if (!bytes) {
            removeEntry(path, status);
            continue;
        }
        SessionDiagnosticReport report;
        try {
            report = SessionDiagnosticReport::decode(*bytes);
            report.validate();
        } catch (...) {
            removeEntry(path, status);
            continue;
        }
        if (path.filename().native() != report.id.uppercaseString() + ".json") {
            removeEntry(path, status);
            continue;
        }
        const double age = clock_.wallDate() - report.createdAt;
        if (age < 0) {
            // Dated in the future: most likely the clock was set back. Left on disk and not
            // listed, so that a clock stepped back does not wipe every stored report.
            continue;
        }
        if (clock_.wallDate() - report.createdAt > kMaxAgeSeconds) {
            removeEntry(path, status);
            continue;
        }
        kept.push_back(std::move(report));
    }

    std::stable_sort(kept.begin(), kept.end(), [](const SessionDiagnosticReport& a, const SessionDiagnosticReport& b) {
        return a.createdAt > b.createdAt;
    });
    for (std::size_t i = kMaxReports; i < kept.size(); ++i) {
        std::error_code ignored;
        fs::remove(fileFor(kept[i].id), ignored);
    }
    if (kept.size() > kMaxReports) kept.resize(kMaxReports);
    return kept;
}

void SessionDiagnosticStore::save(const SessionDiagnosticReport& report) {
    report.validate();
    const std::string bytes = report.encoded();
    if (bytes.size() > kMaxFileBytes) throw RemoteError::invalidMessage();
    paths::ensureFolder(directory_, paths::kPrivateFolderMode);
    paths::writeFileAtomically(fileFor(report.id), bytes, paths::kPrivateFileMode);
    (void)load();
}

void SessionDiagnosticStore::deleteReport(const Uuid& id) {
    std::error_code ignored;
    const fs::path file = fileFor(id);
    // Never a folder of that name; a link is removed itself.
    if (fs::is_directory(fs::symlink_status(file, ignored))) return;
    fs::remove(file, ignored);
}

}  // namespace morlane
