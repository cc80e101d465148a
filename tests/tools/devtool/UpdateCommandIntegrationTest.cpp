/*
 * Runs the built devtool's update check as a separate process against a feed signed and served
 * locally, and compares what it prints. Setup makes a TLS certificate and a signing key, publishes
 * a feed and starts the server, whose reported port then goes into the feed address. Tests may
 * publish other feeds while it runs; they write an Info.json naming the address and public key and
 * pass it to the command. The last test reads the open window's accessible names on a private X
 * server.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool update check` against a loopback HTTPS server (python3's http.server with an
// openssl certificate) serving a feed signed by `openssl pkeyutl -sign -rawin` (Ed25519); the
// offer window read back through AT-SPI (pyatspi).

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::runCommand;

const std::string kDevtool = std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool";
const std::string kServer = std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/https_feed_server.py";
const std::string kFeed = R"({"version":"9.1.0","notes":"<b>Faster</b> pairing.\nFixes.","downloadPage":"https://example.invalid/morlane"})";

// temporary comes before folder because folder is initialised from its path; the directory is
// removed after TearDown has ended the server.
struct UpdateFeed : ::testing::Test {
    QTemporaryDir temporary;
    fs::path folder{temporary.path().toStdString()};
    FILE* server = nullptr;
    std::string port;
    std::string key;  // Base64 of the raw public key

    void SetUp() override {
        fs::create_directories(folder / "www");
        int status = -1;
        runCommand("cd " + folder.string() +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key -out "
                       "tls.pem -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null"
                       " && openssl genpkey -algorithm ed25519 -out signing.pem",
                   &status);
        ASSERT_EQ(status, 0);
        // The DER form of an Ed25519 public key ends with its 32 raw bytes, which tail cuts out.
        // Base64 turns them into 11 groups of 4, the 44 characters checked below; -w0 leaves out
        // the newline.
        key = runCommand("openssl pkey -in " + (folder / "signing.pem").string() + " -pubout -outform DER | tail -c 32 | base64 -w0");
        ASSERT_EQ(key.size(), 44u);
        publish(kFeed);
        server = ::popen(("exec /usr/bin/python3 " + kServer + " " + (folder / "www").string() + " " +
                          (folder / "tls.pem").string() + " " + (folder / "tls.key").string() + " > " +
                          (folder / "port").string())
                             .c_str(),
                         "w");
        ASSERT_NE(server, nullptr);
        // The shell creates the port file before the server writes to it, so an empty read means
        // not yet. 400 tries 50 ms apart wait about 20 s.
        for (int i = 0; i < 400 && port.empty(); ++i) {
            std::ifstream in(folder / "port");
            std::getline(in, port);
            if (port.empty()) std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(port.empty());
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when server may still be null. pclose
        // closes the pipe to the server's standard input, then waits for it to exit.
        if (server) ::pclose(server);
    }

    // Writes the feed and its signature over exactly these bytes.
    void publish(const std::string& feed) {
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before openssl signs it.
        std::ofstream(folder / "www/feed.json", std::ios::binary) << feed;
        runCommand("openssl pkeyutl -sign -inkey " + (folder / "signing.pem").string() + " -rawin -in " +
                   (folder / "www/feed.json").string() + " | base64 -w0 > " + (folder / "www/feed.json.sig").string());
    }
    std::string feedAddress(const std::string& path = "/feed.json") const { return "https://127.0.0.1:" + port + path; }
    std::string info(const std::string& feed, const std::string& publicKey) const {
        const fs::path file = folder / "Info.json";
        // Each call rewrites the same Info.json, so its path stands for the latest call. 0.1.0 is
        // the installed version.
        std::ofstream(file) << Json{{"version", "0.1.0"}, {"updateFeedURL", feed}, {"updatePublicKey", publicKey}}.dump();
        return file.string();
    }
    std::string check(const std::string& infoFile, const std::string& fixed, int* status = nullptr) const {
        // jq keeps the outcome event and prints three fields on one line; a field the event lacks
        // shows as null.
        return runCommand(kDevtool + " update check --exit --info " + infoFile + " --feed-address " + fixed + " --ca " +
                              (folder / "tls.pem").string() + " 2>/dev/null | jq -c 'select(.event == \"outcome\") | [.kind, .version, .message]'",
                          status);
    }
};

TEST_F(UpdateFeed, OnlyAVerifiedNewerFeedIsOffered) {
    EXPECT_EQ(check(info(feedAddress(), key), feedAddress()), R"(["offer","9.1.0",""])" "\n");

    // One flipped byte after signing: no offer, one message.
    std::string flipped = kFeed;
    // 8.1.0 is still newer than 0.1.0, so the version can't explain a missing offer. Bypassing
    // publish leaves the old signature in place.
    flipped[flipped.find("9.1.0")] = '8';
    std::ofstream(folder / "www/feed.json", std::ios::binary) << flipped;
    EXPECT_EQ(check(info(feedAddress(), key), feedAddress()),
              R"(["failed",null,"Couldn’t check for updates: the update feed’s signature is not valid"])" "\n");

    publish(R"({"version":"0.1.0","notes":"","downloadPage":"https://example.invalid/morlane"})");
    EXPECT_EQ(check(info(feedAddress(), key), feedAddress()),
              R"(["upToDate","0.1.0","You’re up to date. Morlane 0.1.0 is the newest version."])" "\n");

    // A signed feed whose download page is no secure address is not offered either.
    publish(R"({"version":"9.2.0","notes":"","downloadPage":"http://example.invalid/morlane"})");
    EXPECT_EQ(check(info(feedAddress(), key), feedAddress()),
              R"(["failed",null,"Couldn’t check for updates: the update feed names a download page that is not a secure address"])" "\n");

    // The server's redirect is refused, not followed.
    publish(kFeed);
    EXPECT_EQ(check(info(feedAddress("/moved/feed.json"), key), feedAddress("/moved/feed.json")),
              R"(["failed",null,"Couldn’t check for updates: the update server sent the request elsewhere, which is refused"])" "\n");
}

TEST_F(UpdateFeed, TheCommandStaysDisabledUnlessTheBundleInformationQualifies) {
    // 31, 32 and 33 bytes all encode to 44 base64 characters and differ in padding, so the length
    // of the text can't tell these keys from a good one.
    const std::string shortKey = runCommand("head -c 31 /dev/zero | base64 -w0");
    const std::string longKey = runCommand("head -c 33 /dev/zero | base64 -w0");
    std::string offByOne = feedAddress();
    // The address now ends in feed.jsox, one character away from the one given as --feed-address.
    offByOne.back() = 'x';
    const std::pair<std::string, std::string> table[] = {
        {feedAddress(), shortKey}, {feedAddress(), longKey}, {feedAddress(), "not base64!"}, {offByOne, key}};
    for (const auto& [feed, publicKey] : table) {
        int status = -1;
        EXPECT_EQ(runCommand(kDevtool + " update check --exit --info " + info(feed, publicKey) + " --feed-address " +
                                 feedAddress() + " 2>/dev/null",
                             &status),
                  R"({"canCheck":false,"event":"update"})" "\n")
            << feed << " " << publicKey;
        EXPECT_EQ(status, 1);
    }
}

TEST_F(UpdateFeed, TheOfferWindowShowsTheVersionNotesAndTheDownloadButton) {
    testing::PrivateXServer x{1024, 768};
    ASSERT_TRUE(x.running());
    if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0 ||
        runCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
    // A session bus of its own for the accessibility bus, the command and the referee.
    const std::string script =
        "dbus-daemon --session --fork --print-address=1 --print-pid=1 > " + (folder / "session").string() +
        "; export DBUS_SESSION_BUS_ADDRESS=$(head -1 " + (folder / "session").string() + "); unset AT_SPI_BUS_ADDRESS; " +
        "/usr/libexec/at-spi-bus-launcher --launch-immediately & launcher=$!; " +
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 " + kDevtool + " update check --info " + info(feedAddress(), key) +
        " --feed-address " + feedAddress() + " --ca " + (folder / "tls.pem").string() + " > " +
        (folder / "out").string() + " 2>/dev/null & app=$!; " +
        "for i in $(seq 300); do grep -q outcome " + (folder / "out").string() +
        " && /usr/bin/python3 " MORLANE_SOURCE_DIR "/tests/tools/devtool/data/kit_atspi.py morlane-devtool > " +
        (folder / "tree").string() + " 2>/dev/null && grep -q 'Open Download Page' " + (folder / "tree").string() +
        " && break; sleep 0.1; done; kill $app $launcher; kill $(sed -n 2p " + (folder / "session").string() + ")";
    x.run(script);
    const std::string names = runCommand("jq -r '.[] | select(.role == \"push button\" or .role == \"label\") | .name' " +
                                         (folder / "tree").string());
    EXPECT_NE(names.find("Morlane 9.1.0 is available. You have 0.1.0."), std::string::npos) << names;
    EXPECT_NE(names.find("Open Download Page"), std::string::npos) << names;
    // The exact match also proves that a single element bears this name, as jq prints one line per
    // match.
    EXPECT_EQ(runCommand("jq -r '.[] | select(.name == \"Release notes\") | .role' " + (folder / "tree").string()), "text\n");
}

}  // namespace
}  // namespace morlane
