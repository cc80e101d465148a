#pragma once

// What the end-to-end tests of the desktop application share: `morlane` on a private X server
// beside the relay, read and pressed from outside (AT-SPI for names and places, xdotool for the
// clicks, zbarimg for the pairing symbol), and a phone paired through its setup window and in a
// picture session.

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
#include "Support/DummyXorgSupport.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {

class HostAppE2ETest : public ::testing::Test {
protected:
    // `serverArguments` go to the test's Xvfb (for example an extension to leave out).
    // `relayArguments` go to the relay besides its certificate.
    explicit HostAppE2ETest(const std::vector<std::string>& serverArguments = {},
                            const std::vector<std::string>& relayArguments = {});
    // On Xorg with the dummy driver instead of Xvfb, for a test that switches display modes
    // (dummy() adds them); without root the test skips.
    struct OnDummyXorg {};
    explicit HostAppE2ETest(OnDummyXorg);

    void SetUp() override;

    static std::string application();
    static std::string atspiReferee();
    // A StatusNotifierWatcher for the session bus (tests/tools/phone/data/sni_watcher.py).
    static std::string trayWatcher();
    static constexpr const char* kPhone = "tools/phone/morlane-phone";

    // The application, its output (standard error too) read line by line; its pid first.
    std::unique_ptr<test::ChildProcess> launch(const std::vector<std::string>& extra = {});

    // The application's accessible elements (empty while it is not on the accessibility bus).
    Json elements() const;
    // The first element whose name passes `matches`, waiting for it.
    std::optional<Json> waitForElement(const std::function<bool(const std::string&)>& matches,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // Clicks the middle of an element with the X server's own pointer.
    void click(const Json& element) const;
    // The text of the first QR symbol on the screen.
    std::optional<std::string> readSymbol(std::chrono::seconds limit = std::chrono::seconds(30)) const;

private:
    std::unique_ptr<testing::PrivateXServer> server_;
    testing::DummyXServer* dummy_ = nullptr;

protected:
    // The test's X server.
    testing::PrivateXServer& x;
    // The dummy Xorg, for a test that asked for it; else null.
    testing::DummyXServer* dummy() const { return dummy_; }
    QTemporaryDir folder;
    const TestCertificates& certs = TestCertificates::shared();
    RelayProcess relay;

    std::vector<std::string> withCertificate(std::vector<std::string> arguments) const;

    // Our application's processes: the binary under test, started with this test's runtime folder.
    std::vector<pid_t> ourProcesses() const;
    static pid_t pidOf(test::ChildProcess& app);
    // Whether a visible window of exactly this title is on the screen now.
    bool windowShown(const std::string& title) const;

private:
    std::unique_ptr<HostTrustLease> trust_;

protected:
    std::string runtime_;
    // More of the application's environment (a private system bus, for one).
    std::map<std::string, std::string> environment_;
    // When set, the application's output goes to this file instead of the pipe that the test
    // reads only while it waits for a line (a long media session fills a pipe, and a full pipe
    // stalls the application's logging threads).
    std::string outputFile_;
    // When set, the service the application registers with instead of `relay` (a relay in the
    // application's own network namespace, for one).
    std::string serviceUrl_;
    // The words the application is started under ("ip netns exec NS", for one); none by default.
    std::vector<std::string> launcher_;
};

// The application paired with the phone through its setup window, and the phone in a picture
// session.
class HostAppSessionFixture : public HostAppE2ETest {
protected:
    using HostAppE2ETest::HostAppE2ETest;

    // Presses the enabled button named `name` through AT-SPI, waiting for it; whether it was pressed.
    // `shownOnly` passes over hidden ones (a row on its way out keeps its buttons for a moment).
    bool press(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30), bool shownOnly = false) const;
    std::string clipboard(const std::string& target = "") const;
    // Pairs the phone through the setup window's symbol and Allow; a `phoneLauncher` runs the
    // phone ("ip netns exec NS" where the application's relay is).
    void pairPhone(const std::vector<std::string>& phoneLauncher = {});
    // The application paired, the phone (`phone`, with `phoneArguments` besides its usual
    // ones) in a picture session, Settings open. `settings` are more members of the stored
    // settings (for example `"chimeOnConnect": false`).
    void startSession(std::unique_ptr<JsonLineProcess>& phone, const std::string& settings = {},
                      const std::vector<std::string>& phoneArguments = {});
    // A phone session that shows a frame, asked for again while the host refuses it (after a
    // pairing the host registers its new room first); none when five tries showed nothing.
    // `phoneArguments` go to the phone besides its usual ones.
    std::unique_ptr<JsonLineProcess> framedSession(const std::vector<std::string>& phoneArguments = {}) const;

    std::unique_ptr<test::ChildProcess> app_;
};

}  // namespace morlane::testsupport
