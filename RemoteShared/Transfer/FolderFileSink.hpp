#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Transfer/FileByteSink.hpp"

namespace morlane {

// Writes an incoming file into a hidden partial file (".morlane-<transfer>.partial", created
// exclusively with mode 0600) and, once verified, moves it to a free final name in the folder:
// the name itself, then "stem 2.ext" up to "stem 999.ext". Used by one thread at a time.
class FolderFileSink final : public FileByteSink {
public:
    using Finalize = std::function<void(const std::filesystem::path& partial)>;

    // Creates the partial file; throws FileTransferError (denied, diskFull, invalid).
    FolderFileSink(std::filesystem::path folder, const std::filesystem::path& partialFolder,
                   std::string_view name, std::string_view transfer, Finalize finalize);
    // Closes the handle of a sink neither committed nor discarded; the partial file stays.
    ~FolderFileSink() override;
    FolderFileSink(const FolderFileSink&) = delete;
    FolderFileSink& operator=(const FolderFileSink&) = delete;

    void write(ByteView bytes) override;
    std::filesystem::path commit() override;
    void discard() override;

    const std::string& name() const { return name_; }
    const std::filesystem::path& partial() const { return partial_; }

    // The status of any error: a FileTransferError's own, an errno-carrying error by its
    // errno, "invalid" for anything else.
    static FileTransferStatus status(std::exception_ptr error);
    // EPERM, EACCES, EROFS -> denied; ENOSPC, EDQUOT -> diskFull; others -> invalid.
    static FileTransferStatus statusForErrno(int code);

    // The partial file's name for a transfer identifier.
    static std::string partialName(std::string_view transfer);
    // Removes our own partial files (regular files named as partialName makes them) whose
    // last change is older than maxAge: leftovers of a crash or a kill. Answers how many went.
    static std::size_t sweepStalePartials(const std::filesystem::path& folder,
                                          std::chrono::seconds maxAge = std::chrono::hours(24));

private:
    void removePartial() noexcept;
    // Atomic move that refuses to replace: 0, or the errno.
    static int moveExclusively(const std::filesystem::path& from, const std::filesystem::path& to);

    std::filesystem::path folder_;
    std::string name_;
    std::filesystem::path partial_;
    Finalize finalize_;
    int fd_ = -1;
};

}  // namespace morlane
