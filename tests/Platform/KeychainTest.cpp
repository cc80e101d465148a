/*
 * Tests the memory and file keychains and the choice between the stores a user can have. Both
 * backends pass the shared contract check; other tests cover what is particular to each, such as
 * installed replies in memory, or modes and symbolic links on disk. The file tests share a fixture
 * that gives each test a fresh temporary root and removes it afterwards. The last test replays
 * series of logins on one folder, where the choice made at one login affects the backend of the
 * next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KeychainContractSupport.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "Platform/Keychain/UserKeychain.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
namespace fs = std::filesystem;

// lstat describes a link itself and not its target, and the mask drops the file type bits, leaving
// the permissions with setuid, setgid and sticky. A private regular file thus gives 0600 instead
// of 0100600.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FileKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morlane-keychain-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // This is only a path: neither data nor Keychain exists yet, so a test that does not
        // create them has the keychain start from nothing.
        folder_ = root_ / "data" / "Keychain";
    }
    void TearDown() override { fs::remove_all(root_); }

    KeychainMatch read(FileKeychain& keychain, const std::string& account) {
        return keychain.copyMatching(KeychainQuery{"S", account, KeychainQuery::Result::data, false});
    }

    fs::path root_;
    fs::path folder_;
};

TEST(MemoryKeychainTest, KeepsTheKeychainContract) {
    MemoryKeychain keychain;
    morlane::testing::checkKeychainContract(keychain);
}

TEST(MemoryKeychainTest, InstalledCallsAnswerWithAnyStatusAndLeaveTheStoreAlone) {
    MemoryKeychain keychain;
    ASSERT_EQ(keychain.add("S", "a", toBytes("one")), KeychainStatus::success);
    MemoryKeychain::Calls calls;
    // A call that returns a status answers in place of the store, while nullopt lets the store do
    // its normal work.
    calls.deleteItem = [](ByteView) { return std::optional<std::int32_t>(KeychainStatus::invalidOwnerEdit); };
    calls.update = [](std::string_view, std::string_view account, ByteView) -> std::optional<std::int32_t> {
        if (account == "locked") return KeychainStatus::interactionNotAllowed;
        return std::nullopt;  // every other account behaves normally
    };
    keychain.setCalls(calls);

    auto reference = std::get<Bytes>(keychain.copyMatching({"S", "a", KeychainQuery::Result::persistentReference}).result);
    EXPECT_EQ(keychain.deleteItem(reference), KeychainStatus::invalidOwnerEdit);
    EXPECT_EQ(keychain.items("S", "a").size(), 1u);
    EXPECT_EQ(keychain.update("S", "locked", toBytes("x")), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain.update("S", "a", toBytes("two")), KeychainStatus::success);
    EXPECT_EQ(keychain.items("S", "a"), std::vector<Bytes>{toBytes("two")});

    // insert() makes the second item that add() refuses, for the stores' "record remains" paths.
    keychain.insert("S", "a", toBytes("three"));
    auto all = keychain.copyMatching({"S", "a", KeychainQuery::Result::data, true});
    EXPECT_EQ(std::get<std::vector<Bytes>>(all.result), (std::vector<Bytes>{toBytes("two"), toBytes("three")}));
}

TEST_F(FileKeychainTest, KeepsTheKeychainContract) {
    FileKeychain keychain(folder_);
    morlane::testing::checkKeychainContract(keychain);
}

TEST_F(FileKeychainTest, FolderIsPrivateAndItemsAreWrittenWholeWithPrivateMode) {
    fs::create_directories(folder_);
    // The folder starts out readable by others, so the 0700 expected below can only come from the
    // keychain tightening an existing folder.
    fs::permissions(folder_, fs::perms(0755));
    FileKeychain keychain(folder_);
    ASSERT_EQ(keychain.add("Quillbox.Remote.Trust.v1", "host", toBytes("secret")), KeychainStatus::success);
    ASSERT_EQ(keychain.update("Quillbox.Remote.Trust.v1", "host", toBytes("secret 2")), KeychainStatus::success);

    EXPECT_EQ(modeOf(folder_), 0700u);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path());
    // One add and one update of the same item must end in a single file, whose name is derived
    // from service and account.
    ASSERT_EQ(files.size(), 1u) << "no temporary file may be left behind";
    EXPECT_EQ(files[0].filename(), FileKeychain::fileName("Quillbox.Remote.Trust.v1", "host"));
    EXPECT_EQ(modeOf(files[0]), 0600u);
    EXPECT_EQ(readAll(files[0]), "secret 2");
}

TEST_F(FileKeychainTest, SymbolicLinksAreNeverFollowed) {
    FileKeychain keychain(folder_);
    ASSERT_EQ(keychain.add("S", "a", toBytes("x")), KeychainStatus::success);
    const fs::path target = root_ / "elsewhere";
    { std::ofstream(target) << "outside"; }
    // The link gets the very name the keychain uses for this account, so a lookup of planted lands
    // on it.
    const fs::path item = folder_ / FileKeychain::fileName("S", "planted");
    fs::create_symlink(target, item);

    // A planted link is neither read through nor written through.
    EXPECT_EQ(read(keychain, "planted").status, KeychainStatus::ioError);
    // The update succeeds by putting a regular file in place of the link, so the target keeps its
    // text.
    EXPECT_EQ(keychain.update("S", "planted", toBytes("overwritten")), KeychainStatus::success);
    EXPECT_EQ(readAll(target), "outside");
    EXPECT_FALSE(fs::is_symlink(item));

    // A link in place of the folder is refused.
    const fs::path linkedFolder = root_ / "linked";
    fs::create_directory_symlink(folder_, linkedFolder);
    FileKeychain linked(linkedFolder);
    EXPECT_EQ(read(linked, "a").status, KeychainStatus::ioError);
}

// The store is chosen once and kept at every later login, whether or not the Secret Service
// answers then; only an explicit choice moves it.
TEST_F(FileKeychainTest, ChoiceOfStoreIsMadeOnceAndRemembered) {
    struct Login {
        UserKeychain::Choice setting;
        bool secretServiceAnswers;
        const char* backend;  // what the caller gets
    };
    struct Scenario {
        const char* name;
        std::vector<Login> logins;
    };
    using C = UserKeychain::Choice;
    // In the first scenario the automatic choice finds the service and remembers it; the next
    // login gets unavailable while the service is silent, not the file store, and the third gets
    // the service back. An explicit choice also overwrites what is remembered: after file,
    // automatic stays with file even though the service answers.
    const std::vector<Scenario> scenarios = {
        {"the Secret Service chosen first, late at a later login",
         {{C::automatic, true, "memory"}, {C::automatic, false, "unavailable"}, {C::automatic, true, "memory"}}},
        {"no Secret Service at first use, one later",
         {{C::automatic, false, "file"}, {C::automatic, true, "file"}}},
        {"explicit file store over a remembered Secret Service",
         {{C::automatic, true, "memory"}, {C::file, true, "file"}, {C::automatic, true, "file"}}},
        {"explicit Secret Service that does not answer",
         {{C::secretService, false, "unavailable"}, {C::automatic, false, "unavailable"}}},
        {"explicit Secret Service over a remembered file store",
         {{C::automatic, false, "file"}, {C::secretService, true, "memory"}, {C::automatic, false, "unavailable"}}},
    };
    for (const auto& scenario : scenarios) {
        // Clearing the root also removes the remembered choice, so no scenario inherits one from
        // the scenario before.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // A memory keychain plays the Secret Service here, which is why its expected backend name
        // is memory.
        const auto secretService = std::make_shared<MemoryKeychain>();
        int login = 0;
        for (const auto& step : scenario.logins) {
            auto keychain = UserKeychain::choose(folder_, step.setting, [&]() -> std::shared_ptr<Keychain> {
                if (step.secretServiceAnswers) return secretService;
                return nullptr;
            });
            ASSERT_NE(keychain, nullptr);
            EXPECT_EQ(keychain->backendName(), step.backend) << scenario.name << ", login " << login;
            if (keychain->backendName() == std::string("unavailable")) {
                // An unavailable store must refuse the record openly; writing it to the file store
                // would split the items between two places.
                EXPECT_EQ(keychain->add("S", "host", asBytes("record")), KeychainStatus::notAvailable);
                FileKeychain file(folder_);
                EXPECT_EQ(read(file, "host").status, KeychainStatus::itemNotFound) << "nothing reaches the file store";
                EXPECT_EQ(keychain->copyMatching(KeychainQuery{"S", "host", KeychainQuery::Result::data, false}).status,
                          KeychainStatus::notAvailable);
            }
            ++login;
        }
    }
    // The marker lies beside the folder and not inside it, apart from the item files.
    EXPECT_EQ(UserKeychain::choiceMarker(folder_), root_ / "data" / "Keychain.backend");
}

}  // namespace
