/*
 * Calls the wake command inside the test process, with string streams for its input and output,
 * and checks its exit status and the JSON lines it lists. The fixture points data, settings and
 * keychain at a fresh folder through environment variables, so these must be set before a pairing
 * is stored or the command runs. The test then takes one store through refusal, registration, the
 * limit and removal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Keychain/UserKeychain.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

// `morlane-devtool wake register | list | remove` against a private data and settings folder and
// the file keychain: the helper and owner of a registration are the stored pairing's.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// No process is started, so the command sees the environment variables that SetUp put into this
// one.
Outcome wake(std::vector<std::string> arguments) {
    std::istringstream in;
    std::ostringstream out, err;
    const int status = devtool::wake(arguments, in, out, err);
    return {status, out.str(), err.str()};
}

std::vector<Json> lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(parseJson(line));
    return out;
}

class WakeCommand : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "wake-command-XXXXXX").string();
        // mkdtemp replaces the X's in pattern itself, hence the writable data().
        root_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("MORLANE_KEYCHAIN", "file", 1);
    }
    // The variables belong to the whole process; left set, they would point later tests at a
    // deleted folder.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("MORLANE_KEYCHAIN");
        fs::remove_all(root_);
    }
    // Stores this computer's pairing, as the host keeps it after the phone's approval.
    HostPair storePair(bool paired) {
        HostIdentityRecord identity;
        // Like kTarget this has 64 lower-case characters, but a's instead of c's, so the two hosts
        // stay distinct.
        identity.hostID = std::string(64, 'a');
        identity.localServiceName = "morlane-" + std::string(32, 'b');
        HostPair pair = HostPair::create("ws://127.0.0.1/signal", "Desk", identity, 0);
        pair.paired = paired;
        // Saves through the file keychain in its default folder, the kind of keychain SetUp
        // selects for the command as well.
        PairStore(std::string(PairStore::hostAccount), std::make_shared<FileKeychain>(UserKeychain::defaultFileFolder()))
            .save(pair);
        return pair;
    }
    fs::path root_;
};

const std::string kTarget(64, 'c');

TEST_F(WakeCommand, RegistersUnderTheStoredPairingOnly) {
    const std::vector<std::string> good = {"register", "--target-host", kTarget, "--mac", "02:11:22:33:44:55",
                                           "--interface", "eth0"};
    const Outcome unpaired = wake(good);
    EXPECT_EQ(unpaired.status, 1);
    EXPECT_NE(unpaired.err.find("not paired"), std::string::npos) << unpaired.err;
    storePair(false);
    EXPECT_EQ(wake(good).status, 1) << "an offer the phone has not taken is no pairing";

    // The IDs expected below are those of this second pair, not of the unpaired one stored before
    // it.
    const HostPair pair = storePair(true);
    const Outcome registered = wake(good);
    ASSERT_EQ(registered.status, 0) << registered.err;
    const auto id = Uuid::parse(registered.out.substr(0, registered.out.find('\n')));
    ASSERT_TRUE(id) << registered.out;
    const Outcome listed = wake({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto targets = lines(listed.out);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0]["id"], id->uppercaseString());
    EXPECT_EQ(targets[0]["targetHostID"], kTarget);
    EXPECT_EQ(targets[0]["helperHostID"], *pair.invitation.durableHostID);
    EXPECT_EQ(targets[0]["ownerPairID"], *pair.invitation.ownerPairID);
    // The address is given in hexadecimal, so 02:11 is listed as the numbers 2 and 17.
    EXPECT_EQ(targets[0]["hardwareAddress"]["bytes"], Json::array({2, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(targets[0]["interfaceName"], "eth0");

    // Refused, and nothing more is stored.
    const struct {
        // Status 2 marks arguments that are wrong in themselves; the last row is well formed and
        // gets 1 because it names the paired host itself. In the group address the low bit of the
        // first byte, 01, is set; in 02 it is clear.
        const char* name;
        std::vector<std::string> arguments;
        int status;
    } refused[] = {
        {"an interface name with a dash", {"register", "--target-host", kTarget, "--mac", "02:11:22:33:44:55", "--interface", "br-lan"}, 2},
        {"a VLAN interface name", {"register", "--target-host", kTarget, "--mac", "02:11:22:33:44:55", "--interface", "eth0.10"}, 2},
        {"a group address", {"register", "--target-host", kTarget, "--mac", "01:00:5e:00:00:01", "--interface", "eth0"}, 2},
        {"an all-zero address", {"register", "--target-host", kTarget, "--mac", "00:00:00:00:00:00", "--interface", "eth0"}, 2},
        {"an upper-case host ID", {"register", "--target-host", std::string(64, 'C'), "--mac", "02:11:22:33:44:55", "--interface", "eth0"}, 2},
        {"a short host ID", {"register", "--target-host", std::string(63, 'c'), "--mac", "02:11:22:33:44:55", "--interface", "eth0"}, 2},
        {"no target host", {"register", "--mac", "02:11:22:33:44:55", "--interface", "eth0"}, 2},
        {"this computer itself", {"register", "--target-host", *pair.invitation.durableHostID, "--mac", "02:11:22:33:44:55", "--interface", "eth0"}, 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wake(c.arguments).status, c.status);
    }
    EXPECT_EQ(lines(wake({"list"}).out).size(), 1u);

    // Sixteen at most.
    for (int i = 1; i < 16; ++i) ASSERT_EQ(wake(good).status, 0) << i;
    // One registration from above and fifteen from the loop make sixteen, so this would be the
    // seventeenth. Equal arguments don't replace an entry: each accepted call adds one.
    EXPECT_EQ(wake(good).status, 1);
    EXPECT_EQ(lines(wake({"list"}).out).size(), 16u);

    ASSERT_EQ(wake({"remove", id->uppercaseString()}).status, 0);
    const auto left = lines(wake({"list"}).out);
    EXPECT_EQ(left.size(), 15u);
    // The count of 15 alone would not show that the right entry went.
    for (const auto& target : left) EXPECT_NE(target["id"], id->uppercaseString());
}

}  // namespace
}  // namespace morlane
