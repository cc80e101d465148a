#pragma once

#include <filesystem>
#include <optional>

#include "RemoteShared/Pairing/PhoneTrustStore.hpp"

namespace morlane::phone {

// The phone simulator's trust list: one JSON file (the trust snapshot) in a private folder,
// written whole. Used on the simulator's main thread only.
class PhoneTrustFile {
public:
    // $XDG_DATA_HOME/morlane-phone/trust.json (default ~/.local/share/morlane-phone).
    static std::filesystem::path defaultPath();

    explicit PhoneTrustFile(std::filesystem::path path) : path_(std::move(path)) {}

    // The stored snapshot; nothing when there is no file. Throws std::runtime_error when the
    // file cannot be read or does not decode.
    std::optional<PhoneTrustSnapshot> load() const;
    // Adds the computer (replacing a record of the same computer) and selects it. The folder
    // is made 0700 and the file written whole with mode 0600.
    void remember(const PairInvitation& trust);
    // The selected computer's trust; nothing when none is stored.
    std::optional<PhoneHostTrust> selected() const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace morlane::phone
