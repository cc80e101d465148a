#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane {

// A keychain kept as files, for machines without a Secret Service. One file per service and
// account, named by the hex of both, in a folder of mode 0700; files have mode 0600, are
// opened without following symbolic links and are always written whole (a temporary file
// renamed into place). The bytes are stored as they are: any process of the same user can
// read them, as with an SSH key.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path folder);

    KeychainMatch copyMatching(const KeychainQuery& query) override;
    std::int32_t add(std::string_view service, std::string_view account, ByteView data) override;
    std::int32_t update(std::string_view service, std::string_view account, ByteView data) override;
    std::int32_t deleteItem(ByteView persistentReference) override;
    std::string backendName() const override { return "file"; }

    const std::filesystem::path& folder() const { return folder_; }

    // The file name of an item.
    static std::string fileName(std::string_view service, std::string_view account);

private:
    // Opens (creating when needed) the folder; -1 and a status on failure.
    int openFolder(std::int32_t& status) const;
    std::int32_t write(int folderFD, const std::string& name, ByteView data) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
};

}  // namespace morlane
