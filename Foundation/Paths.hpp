#pragma once

#include <filesystem>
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

}  // namespace morlane::paths
