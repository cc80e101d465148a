/*
 * Decides which store keeps the user's items and makes that decision last. An environment setting,
 * if present, is combined with a one-word marker file beside the file store's folder. Once the
 * marker names a store, an automatic choice follows it even when that store is unreachable, so
 * items do not end up split between two stores. Where no store can be settled on or reached,
 * callers get a keychain that refuses every call instead of a null pointer.
 */
#include "Platform/Keychain/UserKeychain.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"

namespace morlane {

namespace {

constexpr std::string_view kSecretServiceWord = "secret-service";
constexpr std::string_view kFileWord = "file";

// The keychain of a machine whose chosen store cannot be reached: every call answers
// notAvailable, which reaches the caller as the keychain error.
class UnavailableKeychain final : public Keychain {
public:
    KeychainMatch copyMatching(const KeychainQuery&) override { return {KeychainStatus::notAvailable, {}}; }
    std::int32_t add(std::string_view, std::string_view, ByteView) override { return KeychainStatus::notAvailable; }
    std::int32_t update(std::string_view, std::string_view, ByteView) override {
        return KeychainStatus::notAvailable;
    }
    std::int32_t deleteItem(ByteView) override { return KeychainStatus::notAvailable; }
    std::string backendName() const override { return "unavailable"; }
};

// The remembered choice: nullopt without a marker, `automatic` for a marker that names neither store.
std::optional<UserKeychain::Choice> readChoice(const std::filesystem::path& marker) {
    std::ifstream in(marker, std::ios::binary);
    if (!in) return std::nullopt;
    std::string word;
    // Only the first line counts, without its newline. An empty marker gives an empty word, which
    // matches neither store.
    std::getline(in, word);
    if (word == kSecretServiceWord) return UserKeychain::Choice::secretService;
    if (word == kFileWord) return UserKeychain::Choice::file;
    return UserKeychain::Choice::automatic;
}

// Writes a temporary file and renames it over the marker, so a reader finds the old word or the
// whole new one. A failure is only logged, and the store chosen for this run is still used.
void rememberChoice(const std::filesystem::path& marker, UserKeychain::Choice choice) {
    const std::string_view word = choice == UserKeychain::Choice::file ? kFileWord : kSecretServiceWord;
    std::error_code error;
    // The error is not tested here, because a missing folder shows up as a failed stream below.
    std::filesystem::create_directories(marker.parent_path(), error);
    const std::filesystem::path temporary = marker.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << word << '\n';
        // Flushing brings a write error to light before the rename could replace a good marker.
        out.flush();
        if (!out) {
            Log("Keychain").error("cannot remember the keychain choice in {}", {priv(marker.string())});
            return;
        }
    }
    std::filesystem::rename(temporary, marker, error);
    if (error) Log("Keychain").error("cannot remember the keychain choice in {}", {priv(marker.string())});
}

}  // namespace

std::filesystem::path UserKeychain::choiceMarker(const std::filesystem::path& fileFolder) {
    std::filesystem::path folder = fileFolder;
    // A trailing slash leaves no filename: "/a/Keychain/" is first cut to "/a/Keychain", which
    // gives "/a/Keychain.backend". Without this step the marker would land inside the folder as
    // ".backend".
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + ".backend");
}

std::shared_ptr<Keychain> UserKeychain::choose(const std::filesystem::path& fileFolder, Choice choice,
                                           const std::function<std::shared_ptr<Keychain>()>& connectSecretService) {
    const std::filesystem::path marker = choiceMarker(fileFolder);
    const std::optional<Choice> remembered = readChoice(marker);
    // An unknown word is neither guessed at nor overwritten. An explicit choice skips this test
    // and replaces the marker.
    if (choice == Choice::automatic && remembered == Choice::automatic) {
        Log("Keychain").error("the keychain choice in {} names no store", {priv(marker.string())});
        return std::make_shared<UnavailableKeychain>();
    }
    if (choice == Choice::automatic && remembered) choice = *remembered;

    if (choice == Choice::file) {
        if (remembered != Choice::file) rememberChoice(marker, Choice::file);
        return std::make_shared<FileKeychain>(fileFolder);
    }
    // Reached with an explicit or remembered secretService, or on an automatic first use without a
    // marker.
    std::shared_ptr<Keychain> secretService = connectSecretService();
    // A demanded Secret Service is recorded even if it does not answer; an automatic one only once
    // it has connected.
    if (secretService || choice == Choice::secretService) {
        if (remembered != Choice::secretService) rememberChoice(marker, Choice::secretService);
    }
    if (secretService) return secretService;
    if (choice == Choice::secretService) {
        Log("Keychain").error("the Secret Service holds the trust records and does not answer on the session bus");
        return std::make_shared<UnavailableKeychain>();
    }
    // First use, and no Secret Service has ever held the items.
    Log("Keychain").notice("no Secret Service on the session bus; keeping trust records in {}",
                           {priv(fileFolder.string())});
    // From here on the automatic choice stays with the file store, even if a Secret Service
    // appears later.
    rememberChoice(marker, Choice::file);
    return std::make_shared<FileKeychain>(fileFolder);
}

std::shared_ptr<Keychain> UserKeychain::system(const std::filesystem::path& fileFolder) {
    Choice choice = Choice::automatic;
    // An empty variable counts as unset. Any other unknown word refuses all calls and leaves the
    // marker untouched.
    if (const char* setting = std::getenv("MORLANE_KEYCHAIN"); setting != nullptr && *setting != '\0') {
        if (setting == kSecretServiceWord) {
            choice = Choice::secretService;
        } else if (setting == kFileWord) {
            choice = Choice::file;
        } else {
            Log("Keychain").error("MORLANE_KEYCHAIN is neither \"secret-service\" nor \"file\"");
            return std::make_shared<UnavailableKeychain>();
        }
    }
    // Passed as a function so that the file store can be chosen without contacting the session
    // bus.
    return choose(fileFolder, choice, [] { return std::shared_ptr<Keychain>(SecretServiceKeychain::connect()); });
}

std::filesystem::path UserKeychain::defaultFileFolder() {
    return paths::applicationSupport() / "com.tavrel.Quillbox.RemoteHost" / "Keychain";
}

}  // namespace morlane
