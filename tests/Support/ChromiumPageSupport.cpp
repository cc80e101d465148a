/*
 * Drives a headless Chromium page from a test through a Python driver process. ScriptedChild
 * carries the text: lines go in through a FIFO and output is read back through ChildProcess.
 * ChromiumPage sends one expression at a time and takes the next JSON line as its answer, so calls
 * must not overlap. enterVethNetwork() comes before starting the processes that should live in the
 * new network, as children inherit the namespace of the thread that starts them.
 */
#include "Support/ChromiumPageSupport.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace morlane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The static makes the first call do the work and later calls return the same answer, a failure
// included, so a failed setup is not tried again.
std::optional<std::string> enterVethNetwork() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root for a network namespace of its own";
        if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
        if (std::system("ip link set lo up && ip link add mb0 type veth peer name mb1 && "
                        "ip addr add 10.231.0.1/24 dev mb0 && ip addr add 10.231.0.2/24 dev mb1 && "
                        "ip link set mb0 up && ip link set mb1 up && ip route add default via 10.231.0.2 dev mb0") != 0) {
            return "cannot set up the namespace's links";
        }
        return std::nullopt;
    }();
    return reason;
}

// The condition is tested at least twice unless it holds at once, the last time after the
// deadline. With a limit of 250 ms and a quick condition, the tests fall at about 0, 100, 200 and
// 300 ms.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return condition();
}

ScriptedChild::ScriptedChild(const std::vector<std::string>& argv, const fs::path& folder, const std::string& name,
                             const std::map<std::string, std::string>& environment)
    : fifo_(folder / name) {
    fs::create_directories(folder);
    // mkfifo fails on an existing path, so a FIFO left by an earlier run in the same folder is
    // removed first.
    fs::remove(fifo_);
    ::mkfifo(fifo_.c_str(), 0600);
    // The shell takes the FIFO's path as $0 and the command as "$@", so neither needs quoting;
    // exec then replaces the shell with the command.
    std::vector<std::string> command{"sh", "-c", "exec \"$@\" < \"$0\" 2>&1", fifo_.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    process_ = std::make_unique<ChildProcess>(command, environment);
    // Opens once the child's shell opens its end.
    if (process_->started()) input_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
}

ScriptedChild::~ScriptedChild() { close(10s); }

bool ScriptedChild::send(const std::string& line) {
    if (input_ < 0) return false;
    const std::string text = line + "\n";
    return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Setting input_ to -1 makes a second call do nothing, so the destructor does not wait again after
// an explicit close.
void ScriptedChild::close(std::chrono::milliseconds limit) {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
        process_->finish(limit);
    }
}

namespace {

const std::string kDriver = std::string(MORLANE_SOURCE_DIR) + "/tests/Support/chromium_page.py";

}  // namespace

ChromiumPage::ChromiumPage(const std::string& url, const fs::path& folder, Options options) {
    fs::create_directories(folder / "profile");
    std::vector<std::string> argv{"/usr/bin/python3", kDriver, "--url", url, "--profile", (folder / "profile").string()};
    if (options.watchPeers) argv.push_back("--watch-peers");
    if (!options.trustedCertificate.empty()) argv.insert(argv.end(), {"--trust-certificate", options.trustedCertificate.string()});
    child_ = std::make_unique<ScriptedChild>(argv, folder, "page-input");
    ready_ = child_->started() && child_->process().waitForLine("ready", 90s).has_value();
}

ChromiumPage::~ChromiumPage() {
    child_->send("quit");
    child_->close(10s);
}

// A null result is ambiguous: the expression may have yielded null, thrown, or had no readable
// answer within 60 s. Only a thrown error updates lastError, and a later success does not clear
// it.
Json ChromiumPage::evaluate(const std::string& expression) {
    // The driver reads one expression a line.
    std::string flat = expression;
    for (char& c : flat) {
        if (c == '\n') c = ' ';
    }
    if (!child_->send(flat)) return nullptr;
    const auto line = child_->process().waitForLine("{", 60s);
    if (!line) return nullptr;
    try {
        const Json answer = parseJson(*line);
        if (answer.contains("error")) {
            lastError = answer["error"].dump();
            return nullptr;
        }
        return answer.value("value", Json());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Only the JSON value true counts, not 1 or a non-empty string. The limit is checked between
// evaluations, so a slow answer can overrun it.
bool ChromiumPage::waitUntil(const std::string& expression, std::chrono::milliseconds limit) {
    return test::waitUntil([&] { return evaluate(expression) == true; }, limit);
}

std::string ChromiumPage::transcript() const {
    std::string all;
    for (const auto& line : child_->process().output()) {
        if (line.rfind("{", 0) != 0) all += line + "\n";
    }
    return all;
}

}  // namespace morlane::test
