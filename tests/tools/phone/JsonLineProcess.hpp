#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QTemporaryDir>

#include "Foundation/Json.hpp"

namespace morlane::testsupport {

// One of our tools run as a subprocess that prints JSON lines on standard output: keeps every
// line it printed and lets a test wait for one. Lives on the test's (Qt) thread. The tool writes
// to files, not pipes: a test busy elsewhere for minutes (a browser, the accessibility tree)
// never leaves it blocked on a full pipe.
class JsonLineProcess {
public:
    // `tool` is the path under the build folder ("tools/phone/morlane-phone"); `environment`
    // adds to (or replaces in) the test's own environment; a `launcher` runs the tool (its
    // words, then the tool and its arguments: "ip netns exec NS").
    JsonLineProcess(const std::string& tool, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment = {},
                    const std::vector<std::string>& launcher = {});
    ~JsonLineProcess();

    // Waits for the first line (after those already taken by earlier waits for the same event)
    // whose "event" is `event` and which `matches` accepts.
    std::optional<Json> waitFor(const std::string& event, const std::function<bool(const Json&)>& matches = {},
                                std::chrono::milliseconds guard = std::chrono::seconds(30));
    // Waits for the process to end; its exit status, or nothing when it did not end in time.
    std::optional<int> waitForExit(std::chrono::milliseconds guard = std::chrono::seconds(30));
    void write(const std::string& line);
    // Ends the process at once (SIGKILL) and reaps it.
    void kill();
    // Asks the process to end (SIGTERM); waitForExit() then reads its status.
    void terminate();
    // Every line printed so far (after reading what is waiting).
    const std::vector<Json>& lines();
    // Every line printed so far and the standard error, for failure messages.
    std::string transcript();

private:
    void read();

    QTemporaryDir outputs_;
    int output_ = -1;
    int errorOutput_ = -1;
    std::unique_ptr<QProcess> process_;
    std::vector<Json> lines_;
    std::string partial_;
    std::string errors_;
    std::map<std::string, std::size_t> taken_;
};

// The keyring's one host trust item, held by one test at a time (ctest runs the end-to-end tests
// side by side) and cleared for it, so that every test starts from a host without a pairing.
// The item is free again when the lease goes.
class HostTrustLease {
public:
    HostTrustLease();
    ~HostTrustLease();
    HostTrustLease(const HostTrustLease&) = delete;
    HostTrustLease& operator=(const HostTrustLease&) = delete;
    bool held() const { return lock_ >= 0; }

private:
    int lock_ = -1;
};

}  // namespace morlane::testsupport
