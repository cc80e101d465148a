#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "Foundation/Bytes.hpp"

namespace morlane::paths {

// Application Support: $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path applicationSupport();
// Caches: $XDG_CACHE_HOME, default ~/.cache.
std::filesystem::path caches();
// Configuration: $XDG_CONFIG_HOME, default ~/.config.
std::filesystem::path configuration();
// Downloads: XDG_DOWNLOAD_DIR from user-dirs.dirs, default ~/Downloads.
std::filesystem::path downloads();
// The user's home folder ($HOME, else the password database).
std::filesystem::path home();

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kScriptMode = 0755;

// Creates the folder (and missing parents) and sets its mode. A symbolic link in place of
// the final folder is refused. Throws std::filesystem::filesystem_error on failure.
void ensureFolder(const std::filesystem::path& folder, mode_t mode = kPrivateFolderMode);

// Writes the file whole: a temporary file in the same folder with `mode`, written, fsynced,
// then renamed over the destination. Readers never see a partial file. Throws
// std::filesystem::filesystem_error on failure (the temporary file is removed).
void writeFileAtomically(const std::filesystem::path& file, ByteView contents,
                         mode_t mode = kPrivateFileMode);
inline void writeFileAtomically(const std::filesystem::path& file, std::string_view contents,
                                mode_t mode = kPrivateFileMode) {
    writeFileAtomically(file, asBytes(contents), mode);
}

// Why a file this program keeps for itself could not be read whole.
enum class OwnFileRefusal {
    none,
    missing,
    link,        // a symbolic link stands where the file should be
    notRegular,  // a FIFO, device, socket or folder
    tooLarge,    // more than the reader's bound
    unreadable,  // any other error
};
// Words for the log: "a symbolic link", "not a regular file", ...
std::string_view describe(OwnFileRefusal refusal);

struct OwnFileRead {
    OwnFileRefusal refusal = OwnFileRefusal::none;
    std::string contents;  // the whole file when refusal is none
    int error = 0;         // errno for unreadable
    bool ok() const { return refusal == OwnFileRefusal::none; }
};

// Reads a file this program writes for itself, never following a symbolic link, never
// blocking on a FIFO and never reading more than maxBytes.
OwnFileRead readOwnFile(const std::filesystem::path& file, std::size_t maxBytes);

// Moves a file that could not be used aside as NAME.corrupt (replacing an older one), so that
// the next write starts afresh and the bytes stay for a look. Returns the new path, or nothing
// when the rename failed.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file);

// Removes what an interrupted writeFileAtomically of `file` left behind: the `.NAME.XXXXXX`
// temporaries beside it that no live writer holds. Returns how many were removed.
std::size_t sweepStaleTemporaries(const std::filesystem::path& file);
// The same for every file of `folder` whose name `ours` accepts: for a folder of files that are
// written once each (reports named by id), whose names a later write would never repeat.
std::size_t sweepStaleTemporaries(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& ours);

}  // namespace morlane::paths
