#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Log.hpp"

#include "KeychainContractSupport.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Support/TestServices.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// Runs a shell command and returns its standard output.
std::string run(const std::string& command, int* exitStatus = nullptr) {
    // Reading goes on to the end of the output before pclose() waits for the command. The status
    // is the raw wait status, where 0 means a normal exit with code 0. When popen() fails it is
    // left untouched, which is why callers start it at -1.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    if (exitStatus != nullptr) *exitStatus = status;
    return output;
}

std::shared_ptr<SecretServiceKeychain> connectOrSkipReason(std::string& reason) {
    // Without an address no connection is tried. In both failing cases the result is null and
    // reason holds the text for the skip message.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        reason = "no D-Bus session bus (run under scripts/with-services, which starts one with GNOME Keyring)";
        return nullptr;
    }
    auto keychain = SecretServiceKeychain::connect();
    if (!keychain) reason = "no Secret Service answers on the session bus";
    return keychain;
}

// A process of its own with `environment` added; -1 when it cannot start.
pid_t start(std::vector<std::string> words, const std::vector<std::string>& environment) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The added variables go before the inherited ones because a lookup such as glibc's getenv()
    // takes the first match. A DBUS_SESSION_BUS_ADDRESS given here thus wins over the one this
    // process already has.
    std::vector<std::string> variables(environment);
    for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Unlike posix_spawn, this searches PATH, so a bare name such as dbus-daemon will do.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    // A failed start() gives -1, which kill() would take as every process it may signal. After the
    // wait the child is gone, so its files can be removed.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calls of the test below, in a process of its own whose session bus is the stand-in's: a
// keyring without a default collection, where storing asks the person at the computer for a new
// keyring's password in a window nobody answers. The caller is answered at once instead of
// waiting with it, later calls too, the log says what the keyring waits for, and the keychain
// can still be let go. Without that bus (any other run) there is nothing to do.
TEST(SecretServiceKeychainIntegrationTest, AKeyringWindowNeverHoldsTheCallerOnThePromptingBus) {
    if (std::getenv("MORLANE_PROMPTING_KEYRING") == nullptr) return;
    // The sink is in place before the keychain connects, and this pointer keeps it readable after
    // the log has let go of it.
    auto sink = std::make_shared<CapturingLogSink>();
    Log::setSink(sink);
    {
        auto keychain = SecretServiceKeychain::connect();
        ASSERT_TRUE(keychain);
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(keychain->add("Morlane.Test.Prompt", "owner", toBytes("secret")), KeychainStatus::interactionNotAllowed);
        // Half the deadline tells an immediate refusal from a call that ran until its time was up.
        EXPECT_LT(secondsSince(began), SecretServiceKeychain::kCallDeadline / 2) << "the add waited for the window";

        // While the window waits, no call queues behind it.
        began = std::chrono::steady_clock::now();
        EXPECT_EQ(keychain->copyMatching({"Morlane.Test.Prompt", "owner", KeychainQuery::Result::data}).status,
                  KeychainStatus::interactionNotAllowed);
        EXPECT_EQ(keychain->update("Morlane.Test.Prompt", "owner", toBytes("again")),
                  KeychainStatus::interactionNotAllowed);
        EXPECT_LT(secondsSince(began), 1.0);
    }  // letting go gives up the held operation
    // Reset only after the keychain is gone, so messages from its release are captured too.
    Log::setSink(nullptr);
    EXPECT_TRUE(sink->contains("waits for an answer there"));
}

TEST(SecretServiceKeychainIntegrationTest, AKeyringWindowNeverHoldsTheCaller) {
    MORLANE_REQUIRE_SERVICE(bus, std::system("command -v dbus-daemon gdbus >/dev/null && "
                                             "/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0,
                            "needs dbus-daemon, gdbus and python3-dbusmock");
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/morlane-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    struct Processes {
        std::vector<pid_t> pids;
        std::string folder;
        ~Processes() {
            for (auto it = pids.rbegin(); it != pids.rend(); ++it) stop(*it);
            std::filesystem::remove_all(folder);
        }
    } processes{{}, folder};
    const std::string socket = std::string(folder) + "/bus";
    const std::string calls = std::string(folder) + "/calls.log";
    processes.pids.push_back(start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket}, {}));
    ASSERT_GT(processes.pids.back(), 0);
    const auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The daemon starts on its own time, and its socket file is the sign that it has come up. The
    // loop also ends at the deadline, so the assertion after it decides.
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << "waited 20 s for the private bus's socket";
    const std::string onBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket;
    processes.pids.push_back(start({"/usr/bin/python3", "-m", "dbusmock", "--session", "-l", calls, "--template",
                                    MORLANE_TESTDATA_DIR "/dbusmock/secret_service_prompting.py"},
                                   {onBus}));
    ASSERT_GT(processes.pids.back(), 0);
    // The echo runs only if the wait succeeded, so a timeout leaves the output empty.
    ASSERT_EQ(run(onBus + " gdbus wait --session --timeout 20 org.freedesktop.secrets && echo up"), "up\n")
        << "waited 20 s for the keyring stand-in on its bus";

    // The filter below names one test in full without a wildcard, so the child does not run this
    // test again and start further children.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = -1;
    const std::string output =
        run(onBus + " MORLANE_PROMPTING_KEYRING=1 timeout 60 '" + self +
                "' --gtest_filter=SecretServiceKeychainIntegrationTest.AKeyringWindowNeverHoldsTheCallerOnThePromptingBus 2>&1",
            &status);
    // If the child hangs, timeout ends it after 60 s and exits with a code other than 0. Its error
    // stream was merged into the output, so its failures show up here.
    EXPECT_EQ(status, 0) << output;
    // A filter that matches no test can also exit with 0, so the count of passed tests is checked
    // as well.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // The keyring's window was asked for (the stand-in logs the call once it arrives).
    EXPECT_NE(run("grep -c Prompt " + calls), "0\n") << run("cat " + calls);
}

TEST(SecretServiceKeychainIntegrationTest, KeepsTheKeychainContractAndSecretToolSeesTheItems) {
    std::string reason;
    auto keychain = connectOrSkipReason(reason);
    MORLANE_REQUIRE_SERVICE(bus, keychain, reason);

    // The general contract runs first; the steps after it add what only an outside program can
    // confirm.
    morlane::testing::checkKeychainContract(*keychain);

    const std::string service = "Morlane.Test.Keychain";
    ASSERT_EQ(keychain->add(service, "referee", toBytes("seen by secret-tool")), KeychainStatus::success);
    int status = -1;
    // secret-tool adds no line break when it writes to a pipe, so the value can be compared
    // exactly.
    std::string found = run("secret-tool lookup service " + service + " account referee", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(found, "seen by secret-tool");

    // The item is deleted by its reference instead of by service and account. The status is
    // asserted before std::get, which throws if the result holds another type.
    auto reference = keychain->copyMatching({service, "referee", KeychainQuery::Result::persistentReference});
    ASSERT_EQ(reference.status, KeychainStatus::success);
    ASSERT_EQ(keychain->deleteItem(std::get<Bytes>(reference.result)), KeychainStatus::success);
    EXPECT_EQ(run("secret-tool lookup service " + service + " account referee"), "");
}

}  // namespace
