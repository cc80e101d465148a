#pragma once

// What the end-to-end tests of the relay, the development host and the phone simulator share:
// the tools' paths, a network namespace of the test's own, and a fixture that starts the tools
// with their data in the test's folder and pairs the phone with a host.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"

namespace morlane::testsupport {

inline constexpr const char* kHost = "tools/devtool/morlane-devtool";
inline constexpr const char* kPhone = "tools/phone/morlane-phone";

// Runs a shell command; its standard output and error together.
std::string shell(const std::string& command);

// Moves this test process (and so every process it starts from then on) into a network
// namespace of its own with only loopback up; false when it cannot.
bool enterPrivateNetwork();

// Asks `condition` every `every` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(50));

// python3-dbusmock's logind on the system bus at `bus` (a namespace's, for one) with the login
// session `sessionId` of this user, active and unlocked: couch health reads it. The mock's pid,
// for the caller to end, or -1 when the session was not added.
pid_t startSessionLogind(const std::string& bus, const std::string& sessionId);

// The PSNR of a decoded picture against a grab, in dB, as ffmpeg's psnr filter measures it; each
// side goes through its own filters first ("scale=W:H," or "crop=W:H:X:Y,", or none).
std::optional<double> psnr(const std::string& picture, const std::string& grab, const std::string& pictureFilters = "",
                           const std::string& grabFilters = "");

// A test with the relay, the development host and the phone simulator as processes, their data
// in a folder of the test's own.
class PhoneHostTest : public ::testing::Test {
protected:
    // Holds the keyring's host trust item, cleared for this test; false when it could not.
    bool holdHostTrust();
    // The relay's arguments: the test certificate and its key, then `extra`.
    std::vector<std::string> relayArguments(const std::vector<std::string>& extra = {}) const;
    // The relay on loopback with `extra` arguments, as relay_.
    void startRelay(const std::vector<std::string>& extra = {});

    // The development host registering with `relay` under the name "Desk", then `arguments`. Its
    // data lives in the test folder's "host"; `environment` adds to that, and a `launcher` runs it.
    std::unique_ptr<JsonLineProcess> hostProcess(const std::string& relay, const std::vector<std::string>& arguments,
                                                 const std::map<std::string, std::string>& environment = {},
                                                 const std::vector<std::string>& launcher = {});
    // The phone simulator with `arguments` and the test CA. Its data lives in the test folder's
    // "phone"; `environment` adds to that, and a `launcher` runs it.
    std::unique_ptr<JsonLineProcess> phoneProcess(std::vector<std::string> arguments,
                                                  const std::map<std::string, std::string>& environment = {},
                                                  const std::vector<std::string>& launcher = {});
    // The phone simulator on loopback: a session asks for loopback candidates.
    std::unique_ptr<JsonLineProcess> startPhone(std::vector<std::string> arguments);

    // Pairs the phone with `host` once it shows its code (within `shown`) and waits until the host
    // has registered again with the new trust; the host.
    std::unique_ptr<JsonLineProcess> paired(std::unique_ptr<JsonLineProcess> host,
                                            std::chrono::milliseconds shown = std::chrono::seconds(30));

    // A file named `name` in the test's folder.
    std::string out(const std::string& name) const;
    // The phone's script of `lines` (JSON), written to `name` in the test's folder.
    std::string scriptFile(const std::vector<std::string>& lines, const std::string& name = "script.jsonl") const;

    const TestCertificates& certs_ = TestCertificates::shared();
    QTemporaryDir folder_;
    std::unique_ptr<RelayProcess> relay_;
    std::unique_ptr<HostTrustLease> trust_;
};

// The development host and the phone simulator on a local network of their own: each in a
// network namespace with its own Avahi daemon, the two joined by a veth pair. The relay runs on
// the host's loopback.
class LanPhoneHostTest : public PhoneHostTest {
protected:
    // The veth ends are `name`Host and `name`Phone, with the addresses `hostAddress` and
    // `phoneAddress` (/24); `hostEnvironment` is added to the host's.
    LanPhoneHostTest(std::string name, std::string hostAddress, std::string phoneAddress,
                     std::map<std::string, std::string> hostEnvironment = {});

    void SetUp() override;
    void TearDown() override;

    // The host in its namespace, registering with `relay`, then `extra` arguments.
    std::unique_ptr<JsonLineProcess> startHost(const std::string& relay, const std::vector<std::string>& extra);
    // The phone pairs from the host's namespace (the relay is on its loopback) and asks for
    // sessions from its own.
    std::unique_ptr<JsonLineProcess> startPhone(std::vector<std::string> arguments, bool ownNetwork);
    // Starts the relay in the host's namespace (as relay_) and pairs a phone through it with a
    // host, which then stops. Use with ASSERT_NO_FATAL_FAILURE.
    void pairThroughRelay();

    const std::string hostAddress_;
    const std::string phoneAddress_;
    std::string display_;
    std::unique_ptr<test::NamespaceLab> lab_;
    std::string hostNetwork_;
    std::string phoneNetwork_;
    const test::NamespaceAvahi* hostAvahi_ = nullptr;
    const test::NamespaceAvahi* phoneAvahi_ = nullptr;

private:
    const std::string name_;
    const std::map<std::string, std::string> hostEnvironment_;
};

}  // namespace morlane::testsupport

// In SetUp: moves the test into a network namespace of its own (enterPrivateNetwork); a test
// that does not run as root skips, one that cannot make the namespace fails.
#define MORLANE_ENTER_PRIVATE_NETWORK()                                                                    \
    do {                                                                                                   \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";             \
        ASSERT_TRUE(::morlane::testsupport::enterPrivateNetwork()) << "no network namespace with loopback"; \
    } while (false)
