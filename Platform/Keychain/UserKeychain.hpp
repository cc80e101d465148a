#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane {

// The keychain of the user on this computer: the Secret Service or the file store, chosen once.
class UserKeychain {
public:
    // Which store holds the user's keychain items.
    enum class Choice {
        automatic,      // the remembered choice; on first use the Secret Service when one answers
        secretService,  // the Secret Service only
        file,           // the file store only
    };

    // The user's keychain. The choice between the Secret Service and the file store in
    // `fileFolder` is made once and remembered in a marker beside the folder ("<folder>.backend",
    // holding "secret-service" or "file"), so the trust records never split across two stores:
    // once the Secret Service was chosen, its absence answers notAvailable to every call instead
    // of switching stores. The file store is chosen only on a first use with no Secret Service
    // answering, or by an explicit `choice` (which is remembered in turn). `connectSecretService`
    // is the Secret Service connection (nullptr when none answers).
    static std::shared_ptr<Keychain> choose(const std::filesystem::path& fileFolder, Choice choice,
                                            const std::function<std::shared_ptr<Keychain>()>& connectSecretService);
    // `choose` with the session bus's Secret Service and the choice of the MORLANE_KEYCHAIN
    // environment setting ("secret-service" or "file"; unset or empty for automatic).
    static std::shared_ptr<Keychain> system(const std::filesystem::path& fileFolder);
    // The marker that remembers the choice for the file store in `fileFolder`.
    static std::filesystem::path choiceMarker(const std::filesystem::path& fileFolder);

    // Where the host keeps the file store: the application's data folder, "Keychain".
    static std::filesystem::path defaultFileFolder();
};

}  // namespace morlane
