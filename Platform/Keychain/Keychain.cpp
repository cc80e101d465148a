/*
 * Chooses the keychain backend: the Secret Service when a connection to it succeeds, otherwise
 * files in the folder the caller passes. The choice is made anew on each call.
 */
#include "Platform/Keychain/Keychain.hpp"

#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"

namespace morlane {

std::shared_ptr<Keychain> Keychain::system(const std::filesystem::path& fallbackFolder) {
    if (auto secretService = SecretServiceKeychain::connect()) return secretService;
    Log("Keychain").notice("no Secret Service on the session bus; keeping trust records in {}",
                           {priv(fallbackFolder.string())});
    return std::make_shared<FileKeychain>(fallbackFolder);
}

// system() does not apply this path itself; a caller passes it as the fallback.
std::filesystem::path Keychain::defaultFileFolder() {
    return paths::applicationSupport() / "com.tavrel.Quillbox.RemoteHost" / "Keychain";
}

}  // namespace morlane
