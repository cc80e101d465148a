#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Diagnostics/SessionDiagnosticReport.hpp"

namespace morlane {

// Keeps session diagnostic reports as one JSON file each ("<ID>.json") in a private folder:
// at most 10 files, none older than 7 days, none larger than 65536 bytes. No cache: every
// load() reads the folder afresh and prunes it. Synchronous; main actor only.
class SessionDiagnosticStore {
public:
    static constexpr std::uintmax_t kMaxFileBytes = 65536;
    static constexpr std::size_t kMaxReports = 10;
    static constexpr double kMaxAgeSeconds = 604800;

    // The default folder: "MorlaneLocalDiagnostics" in Application Support.
    static std::filesystem::path defaultDirectory();

    // `directory` absent: the default folder. It is created by save(), not here.
    SessionDiagnosticStore(std::optional<std::filesystem::path> directory, const Clock& clock);

    // The valid reports, newest first, at most 10. Never fails. Deletes every file it
    // rejects and the surplus beyond 10; leaves other names and future-dated reports alone.
    std::vector<SessionDiagnosticReport> load();
    // Validates and writes the report whole as "<ID>.json" (0600, folder 0700), then prunes.
    // Throws RemoteError::invalidMessage() for an invalid or oversized report, and
    // std::filesystem::filesystem_error when the folder or file cannot be written.
    void save(const SessionDiagnosticReport& report);
    // Removes that report's file; never fails.
    void deleteReport(const Uuid& id);

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path fileFor(const Uuid& id) const;

    std::filesystem::path directory_;
    const Clock& clock_;
};

}  // namespace morlane
