#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "Support/NamespaceLabSupport.hpp"

namespace morlane::test {

// Moves this test process (and every process it starts) into a network namespace of its own:
// loopback, and a veth pair with an address on each end (10.231.0.1 and 10.231.0.2), whose
// addresses carry WebRTC host candidates (Chromium offers none on loopback), and a default route
// over it (without one a page that may not use the camera gathers no candidates of its own, as
// Chromium offers only the default route's address then). Why it cannot, or nullopt. Done once
// per process.
std::optional<std::string> enterVethNetwork();

// Polls `condition` every 0.1 s until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A child process whose standard input is a FIFO that this object writes lines to, and whose
// standard output (and standard error) is read line by line.
class ScriptedChild {
public:
    // `argv` is run with its standard input from the FIFO `folder`/`name`, `environment` added.
    ScriptedChild(const std::vector<std::string>& argv, const std::filesystem::path& folder, const std::string& name,
                  const std::map<std::string, std::string>& environment = {});
    ~ScriptedChild();
    ScriptedChild(const ScriptedChild&) = delete;
    ScriptedChild& operator=(const ScriptedChild&) = delete;

    bool started() const { return input_ >= 0; }
    bool send(const std::string& line);
    // Closes the input (the child sees its end) and waits up to `limit` for the child to end.
    void close(std::chrono::milliseconds limit);
    ChildProcess& process() { return *process_; }

private:
    std::filesystem::path fifo_;
    std::unique_ptr<ChildProcess> process_;
    int input_ = -1;
};

// One page of headless Chromium driven over the DevTools protocol (Support/chromium_page.py):
// each expression goes in as a line, its value comes back as a JSON line.
class ChromiumPage {
public:
    struct Options {
        // Keeps every RTCPeerConnection the page makes in window.morlaneTestPeers and every data
        // channel it is given in window.morlaneTestChannels, from before the page's own scripts.
        bool watchPeers = false;
        // A server certificate (PEM) that Chromium accepts by its public key, for a test's own
        // https and wss servers; none by default.
        std::filesystem::path trustedCertificate;
    };
    ChromiumPage(const std::string& url, const std::filesystem::path& folder) : ChromiumPage(url, folder, Options{}) {}
    ChromiumPage(const std::string& url, const std::filesystem::path& folder, Options options);
    ~ChromiumPage();

    bool ready() const { return ready_; }
    // The expression's value (promises awaited); null when it threw (see lastError) or the
    // driver did not answer. Line breaks become spaces (so no line comments in it).
    Json evaluate(const std::string& expression);
    // Waits until the expression is true.
    bool waitUntil(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What the driver printed that was not an answer (Chromium's start, errors).
    std::string transcript() const;

    std::string lastError;

private:
    std::unique_ptr<ScriptedChild> child_;
    bool ready_ = false;
};

}  // namespace morlane::test
