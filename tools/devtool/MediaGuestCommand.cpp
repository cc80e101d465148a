// `morlane-devtool media guest`: one guest's video-only peer over standard streams, as the
// guest controller would run it, fed by a moving synthetic screen. Local signals (offer,
// candidates) go to standard output as JSON lines; the guest's signals are read from standard
// input; state lines go to standard error. The peer's frame permit is open for the whole run.
//
//   morlane-devtool media guest [--size WxH] [--fps N] [--ceiling KBPS]

#include <atomic>
#include <chrono>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include <rtc_base/logging.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteHost/Guest/GuestMediaPeer.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// Runs a peer from three sides at once: the calling thread reads the guest's signals, a capture
// thread pushes frames, and a serial queue makes the peer and handles its signals and closing.
// Arguments are checked first, then the peer is created and sends its offer before any frame is
// pushed. The end of the input starts the shutdown, which stops the capture thread before the peer
// is closed and released.
constexpr const char* kUsage =
    "usage: morlane-devtool media guest [--size WxH] [--fps N] [--ceiling KBPS]\n"
    "  Runs one guest's video-only peer fed by a moving synthetic screen of WxH (default\n"
    "  2560x1440) at N frames a second (default 30), with a bitrate ceiling of 128-1000 kbit/s\n"
    "  (default 1000). Local signals are written to standard output, the guest's signals are read\n"
    "  from standard input (one JSON line each); state lines go to standard error. The peer\n"
    "  closes when standard input ends.\n";

// Writes whole JSON lines to one stream. The lock keeps lines from different threads from mixing,
// but only among writers that share the same object, so each stream should have just one.
class Lines {
public:
    explicit Lines(std::ostream& out) : out_(out) {}
    void write(const Json& value) {
        std::lock_guard hold(lock_);
        out_ << writeJson(value) << "\n" << std::flush;
    }

private:
    std::mutex lock_;
    std::ostream& out_;
};

}  // namespace

int mediaGuest(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    int width = 2560, height = 1440, fps = 30, ceiling = 1000;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help" || name == "-h") {
            out << kUsage;
            return 0;
        }
        // Every option except help takes a value, so a name at the end of the list is an error.
        // Help is noticed only when the loop reaches it as a name.
        if (i + 1 >= arguments.size()) {
            err << "morlane-devtool media guest: missing value for " << name << "\n" << kUsage;
            return 2;
        }
        const std::string& value = arguments[++i];
        std::optional<int> number;
        if (name == "--size") {
            const auto size = parsePictureSize(value);
            if (size) std::tie(width, height) = *size;
            // Size yields two numbers, so 1 merely marks success for the shared test below;
            // "1280x720" has already set the width and height by then.
            number = size ? std::optional<int>(1) : std::nullopt;
        } else if (name == "--fps") {
            number = parseNumber(value, 1, 120);
            if (number) fps = *number;
        } else if (name == "--ceiling") {
            number = parseNumber(value, 128, 1000);
            if (number) ceiling = *number;
        } else {
            err << "morlane-devtool media guest: unknown option " << name << "\n" << kUsage;
            return 2;
        }
        if (!number) {
            err << "morlane-devtool media guest: bad value for " << name << ": " << value << "\n" << kUsage;
            return 2;
        }
    }
    // Keeps WebRTC's own log output from mixing with the state lines on standard error.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);

    Lines signals(out);
    Lines events(err);
    SerialQueue main("morlane.devtool.guest");
    // The lease's deadlines and the frame times both come from this clock, so they can be
    // compared.
    const auto clock = [] { return Clock::system().uptimeSeconds(); };
    auto lease = std::make_shared<GuestCaptureLease>(std::string(64, 'a'), std::string(64, 'b'), "1", "1",
                                                     clock() + 600, clock);
    lease->extendPermit(clock() + 600);

    std::shared_ptr<GuestMediaPeer> peer;
    std::atomic<bool> ended{false};
    main.sync([&] {
        peer = GuestMediaPeer::make(main, {}, lease);
        peer->ceiling = ceiling;
        // The callbacks are set before offer(), which may start producing signals at once.
        peer->onSignal = [&signals](const MediaSignal& signal) { signals.write(signal.toJson()); };
        peer->onEnded = [&events, &ended] {
            // Only records and reports the end; the loop below keeps reading until its input is
            // finished.
            ended = true;
            events.write(Json{{"state", "ended by the peer"}});
        };
        peer->offer();
    });

    std::atomic<bool> running{true};
    // Uses peer without a lock. That works because peer is set before this thread starts and reset
    // only after it has been joined.
    std::thread capture([&] {
        const SyntheticScreen screen(width, height);
        // At 30 frames a second this is 33,333,333 nanoseconds. The option check keeps fps at 1 or
        // more, so the division is always valid.
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
        auto next = std::chrono::steady_clock::now();
        for (std::int64_t n = 0; running.load(); ++n) {
            auto frame = screen.frame(n);
            const double at = clock();
            lease->withPermittedFrame([&] { peer->pushFrame(frame, at); });
            // Advanced from the previous target and not from the current time, so a late frame
            // does not shift the ones after it.
            next += interval;
            std::this_thread::sleep_until(next);
        }
    });

    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            const auto signal = MediaSignal::fromJson(parseJson(line));
            // Handed to the queue on which the peer was made. The signal is copied because the
            // loop's variable is gone by the time the block runs.
            main.post([&peer, signal] { peer->receive(signal); });
        } catch (const std::exception& e) {
            events.write(Json{{"error", std::string("unreadable signal: ") + e.what()}});
        }
    }
    running = false;
    // May wait for the current sleep to end, which takes up to about a second at 1 frame a second.
    capture.join();
    Json last{{"state", "closed"}};
    main.sync([&] {
        // The size and the ended flag are read before close(), so the last line describes the
        // running peer and not the effect of closing it.
        const auto [w, h] = peer->adaptedSize();
        last["adapted"] = Json::array({w, h});
        last["endedByPeer"] = ended.load();
        peer->close();
    });
    events.write(last);
    // Releases this function's reference on the queue, in a block of its own after the one that
    // closed the peer.
    main.sync([&] { peer.reset(); });
    return 0;
}

}  // namespace morlane::devtool
