/*
 * Answers a yes/no question once in the background and lets callers poll or wait for the result.
 * value() is the one place that queues the computation; warmUp(), wait() and waitFor() go through
 * it, so they may be called in any order. The queued job and the callers meet in a State held by
 * shared_ptr, whose mutex guards the started flag and the answer. Separately, runWithTimeout()
 * bounds a test that runs on its own thread, and the helpers build the system and model string and
 * fill in unset environment members.
 */
#include "RemoteShared/Video/CodecProbe.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Foundation/Heap.hpp"
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

namespace morlane {

namespace {

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string osVersion() {
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
        // The key must open the line; substr(11) then skips the 11 characters of VERSION_ID=, so
        // VERSION_ID="22.04" yields 22.04 once the matching quotes are cut.
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string value = trimmed(line.substr(11));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // An empty value keeps the search going; the kernel release stands in when no line yields
        // one.
        if (!value.empty()) return value;
    }
    struct utsname name {};
    if (uname(&name) == 0 && name.release[0] != '\0') return name.release;
    return "unknown";
}

std::string productName() {
    std::ifstream file("/sys/class/dmi/id/product_name");
    std::string line;
    if (!std::getline(file, line)) return "unknown";
    line = trimmed(line);
    return line.empty() ? "unknown" : line;
}

}  // namespace

CodecProbeEnvironment CodecProbeEnvironment::resolved() const {
    CodecProbeEnvironment e = *this;
    if (!e.systemAndModel) e.systemAndModel = [] { return CodecProbe::systemAndModel(); };
    if (!e.hevcEnabled) e.hevcEnabled = [] { return true; };
    if (!e.cacheLevel52Probe) e.cacheLevel52Probe = [] { return true; };
    if (!e.compatibilityEncoderChosen) e.compatibilityEncoderChosen = [] { return VideoEncoderCompatibility::stored(); };
    if (!e.uptime) e.uptime = [] { return Clock::system().uptimeSeconds(); };
    if (!e.clockMs) {
        e.clockMs = [] { return std::chrono::duration<double, std::milli>(Clock::system().uptime()).count(); };
    }
    if (e.decoders == nullptr) e.decoders = &DecompressionSessionFactory::system();
    if (e.encoders == nullptr) e.encoders = &CompressionSessionFactory::system();
    return e;
}

CodecProbe::CodecProbe(std::function<bool()> compute, std::shared_ptr<SerialQueue> queue)
    : compute_(std::move(compute)), state_(std::make_shared<State>()),
      queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("morlane.codec.probe")) {}

CodecProbe::~CodecProbe() = default;

std::optional<bool> CodecProbe::value() {
    std::lock_guard guard(state_->lock);
    if (state_->value || state_->started) return state_->value;
    state_->started = true;
    // The job captures the state pointer and a copy of the function, not `this`, so it can finish
    // after the probe is destroyed.
    queue_->async([state = state_, compute = compute_] {
        // Computed before taking the lock, so that value() can return nullopt meanwhile instead of
        // blocking.
        const bool answer = compute();
        std::lock_guard inner(state->lock);
        state->value = answer;
        state->changed.notify_all();
    });
    return std::nullopt;
}

bool CodecProbe::wait() {
    warmUp();
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->value.has_value(); });
    return *state_->value;
}

std::optional<bool> CodecProbe::waitFor(std::chrono::milliseconds limit) {
    warmUp();
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, limit, [&] { return state_->value.has_value(); });
    return state_->value;
}

std::string CodecProbe::systemAndModel() {
    return osVersion() + "." + productName();
}

std::optional<bool> CodecProbe::runWithTimeout(std::function<bool()> test, std::chrono::milliseconds timeout,
                                               std::function<void(bool)> finished) {
    struct Box {
        std::mutex lock;
        std::condition_variable done;
        std::optional<bool> result;
    };
    // Shared with the detached thread, because a caller that timed out returns while the test may
    // still have its answer to store here.
    auto box = std::make_shared<Box>();
    std::thread([box, test = std::move(test), finished = std::move(finished)] {
        const bool answer = test();
        // The probe's decoder (a 4K picture) is gone: its memory goes back now, not with the arena.
        releaseThisThreadsArenaTop();
        // Runs before the result is published, so a caller that gets an answer in time knows
        // `finished` has already returned.
        if (finished) finished(answer);
        std::lock_guard guard(box->lock);
        box->result = answer;
        box->done.notify_all();
    }).detach();
    std::unique_lock guard(box->lock);
    box->done.wait_for(guard, timeout, [&] { return box->result.has_value(); });
    return box->result;
}

}  // namespace morlane
