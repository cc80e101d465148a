// `morlane-devtool capture`: captures an X display (or a window or application on it) through the
// host's capture controller and writes the delivered frames raw, one JSON line per frame.
//
//   morlane-devtool capture --display :N [--scope display|window:ID|app:PID] [--seconds S]
//       [--format nv12|bgra] [--viewport X,Y,W,H,ZOOM] --out FILE
// (options and exit statuses follow tools/devtool/CommandLine.hpp)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <variant>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

const CommandLine& commandLine() {
    static const CommandLine line({
        .command = "morlane-devtool capture",
        .summary = "Captures the display's main monitor (or one window, or one application's windows) at the\n"
                   "  capture's frame rate, writes every delivered frame raw to FILE and prints one JSON line per\n"
                   "  frame: status, size, time stamp, display time, resend.",
        .options =
            {
                {"--display", ":N", "the X display to capture", true},
                {"--scope", "display|window:ID|app:PID", "what to capture (default display)"},
                {"--seconds", "S", "how long, more than 0 and at most 3600 (default 3)"},
                {"--format", "nv12|bgra", "the frames' pixel format (default nv12)"},
                {"--viewport", "X,Y,W,H,ZOOM", "a viewport crop, as the phone would publish it"},
                {"--out", "FILE", "where the raw frames go", true},
            },
    });
    return line;
}

// The checked form of the command line. The display and the output file have no default because
// the parser requires them; the other defaults match the help text.
struct Options {
    std::string display;
    std::string scope = "display";
    double seconds = 3;
    PixelFormat format = PixelFormat::nv12;
    std::optional<ViewportRegion> viewport;
    std::string out;
};

// The whole text must be one finite number: "2.5" and "1e1" pass, while "3s", "inf", "nan" and the
// overflowing "1e999" give no value.
std::optional<double> parseReal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The options' values, checked; the name of the first option whose value is bad otherwise.
std::variant<Options, std::string> readOptions(const ParsedArguments& parsed) {
    Options o;
    // Read without a test because the option is marked as required, as is --out. An empty value
    // still gets through the parser and is refused on the next line.
    o.display = *parsed.value("--display");
    if (o.display.empty()) return std::string("--display");
    o.out = *parsed.value("--out");
    if (const auto value = parsed.value("--scope")) {
        const std::string& v = *value;
        if (v != "display") {
            if (v.rfind("window:", 0) != 0 && v.rfind("app:", 0) != 0) return std::string("--scope");
            const auto id = v.substr(v.find(':') + 1);
            // Base 0 accepts decimal as well as hexadecimal, so "window:0x20" and "window:32" name
            // the same window. Text that is no number converts to 0, which is refused together
            // with a literal 0.
            if (id.empty() || std::strtoull(id.c_str(), nullptr, 0) == 0) return std::string("--scope");
        }
        o.scope = v;
    }
    if (const auto value = parsed.value("--seconds")) {
        const auto v = parseReal(*value);
        if (!v || *v <= 0 || *v > 3600) return std::string("--seconds");
        o.seconds = *v;
    }
    if (const auto value = parsed.value("--format")) {
        if (*value == "nv12") o.format = PixelFormat::nv12;
        else if (*value == "bgra") o.format = PixelFormat::bgra;
        else return std::string("--format");
    }
    if (const auto value = parsed.value("--viewport")) {
        std::stringstream list(*value);
        std::string item;
        std::vector<double> v;
        // An empty item between two commas fails in `parseReal`, so "1,,3,4,5" is refused instead
        // of being read as zero.
        while (std::getline(list, item, ',')) {
            const auto n = parseReal(item);
            if (!n) return std::string("--viewport");
            v.push_back(*n);
        }
        if (v.size() != 5) return std::string("--viewport");
        // The zoom is the fifth number on the command line but the last field here, after the two
        // fixed sizes. The field order must follow `ViewportRegion`.
        o.viewport = ViewportRegion{1, v[0], v[1], v[2], v[3], 1170, 2532, v[4]};
        // Range checks are left to the region itself; whatever it throws is reported as a bad
        // --viewport.
        try {
            o.viewport->validate();
        } catch (...) {
            return std::string("--viewport");
        }
    }
    return o;
}

// Writes frames raw and describes each on standard output. Called on the capture queue.
class FileSink final : public CaptureFrameSink {
public:
    // The file is borrowed, not owned: the command closes it, and must do so after the capture has
    // stopped using this sink.
    FileSink(std::FILE* file, std::ostream& out) : file_(file), out_(out) {}
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                   const std::optional<ExactVideoTiming>& timing) override {
        // After one failed write later frames are dropped without a JSON line, so the output does
        // not go on describing frames missing from the file.
        if (failed_) return;
        for (int p = 0; p < buffer->planeCount(); ++p) {
            // BGRA has four bytes per pixel. In NV12 the first plane has one byte per pixel and
            // the second has two per chroma pair: a 640 wide frame gives 640 bytes for luma and
            // 320 * 2 = 640 for chroma.
            const int rowBytes = buffer->format() == PixelFormat::bgra ? buffer->planeWidth(p) * 4
                                                                       : (p == 0 ? buffer->planeWidth(p) : buffer->planeWidth(p) * 2);
            for (int row = 0; row < buffer->planeHeight(p); ++row) {
                // Written row by row, because a plane's stride may be larger than its visible
                // bytes and the padding must not reach the file.
                if (std::fwrite(buffer->plane(p) + static_cast<std::ptrdiff_t>(row) * buffer->stride(p), 1,
                                static_cast<std::size_t>(rowBytes), file_) != static_cast<std::size_t>(rowBytes)) {
                    failed_ = true;
                }
            }
        }
        // Flushing after every frame brings out a full disk now, while the command's wait loop can
        // still end early, and not at the final close.
        if (std::fflush(file_) != 0 || std::ferror(file_)) failed_ = true;
        // A frame without timing counts as complete. Resent frames are written and numbered like
        // the others.
        const bool resend = timing && timing->resend;
        Json line = Json::object();
        line["frame"] = frames_++;
        line["status"] = resend ? "resend" : "complete";
        line["width"] = buffer->width();
        line["height"] = buffer->height();
        line["format"] = fourCharCode(static_cast<std::uint32_t>(buffer->format()));
        line["timeStampNs"] = timeStampNs;
        line["displayMs"] = displayMs;
        line["resend"] = resend;
        // Events from the main queue are printed through `print` under the same lock, so two JSON
        // lines cannot mix.
        std::lock_guard guard(outLock_);
        out_ << line.dump() << "\n" << std::flush;
    }
    void print(const Json& line) {
        std::lock_guard guard(outLock_);
        out_ << line.dump() << "\n" << std::flush;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* file_;
    std::ostream& out_;
    std::mutex outLock_;
    // Atomic because `pushFrame` sets it on the capture queue while the command's own thread reads
    // it.
    std::atomic<bool> failed_{false};
    std::int64_t frames_ = 0;
};

}  // namespace

int capture(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine& line = commandLine();
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    auto checked = readOptions(*parsed);
    // The checked result holds either the options or the name of a bad one; that name is also the
    // key for quoting the value the user typed.
    if (const auto* bad = std::get_if<std::string>(&checked)) {
        return line.usageError(err, "bad value for " + *bad + ": " + parsed->value(*bad).value_or(""));
    }
    const Options* options = &std::get<Options>(checked);

    // Holds its own copy of the display name, because the capture receives this function as well.
    // The first call, just below, also proves that the display can be opened.
    ShareableContentSource content = [display = options->display] { return x11ShareableContent(display); };
    ShareableContent now;
    try {
        now = content();
    } catch (const CaptureError& e) {
        return line.failure(err, "cannot open display " + options->display + ": " + e.what());
    }
    std::optional<HostDisplay> main;
    for (const auto& d : now.displays)
        if (d.main) main = d;
    if (!main) {
        return line.failure(err, "the display has no monitor");
    }
    std::optional<HostCaptureTarget> target;
    if (options->scope != "display") {
        const bool window = options->scope.rfind("window:", 0) == 0;
        const auto id = std::strtoull(options->scope.substr(options->scope.find(':') + 1).c_str(), nullptr, 0);
        for (const auto& w : now.windows) {
            // A window must match by id. An application matches through the first listed window of
            // its process; that window's id is left out of the target, which then carries only
            // process data.
            if (window ? w.id == id : static_cast<unsigned long long>(w.pid) == id) {
                target = HostCaptureTarget{"devtool", window ? CaptureScopeFrame::Kind::window
                                                             : CaptureScopeFrame::Kind::application,
                                           main->id, window ? std::optional<std::uint32_t>(w.id) : std::nullopt,
                                           w.pid, w.launchDate, w.applicationName};
                break;
            }
        }
        if (!target) {
            return line.failure(err, std::string("no such ") + (window ? "window" : "application") + ": " + options->scope);
        }
    }

    // Opened after the display and scope checks, so a mistyped window or application does not
    // empty an existing file.
    std::FILE* file = std::fopen(options->out.c_str(), "wb");
    if (!file) {
        return line.failure(err, "cannot open " + options->out + " for writing");
    }
    auto sink = std::make_shared<FileSink>(file, out);
    // Two queues keep the roles apart: the capture is created, started, stopped and destroyed on
    // this one, while the other is given to it for the frames.
    SerialQueue mainQueue("morlane.devtool.main");
    SerialQueue captureQueue("Quillbox.capture");
    RemoteCaptureSession::Environment environment;
    environment.captureQueue = &captureQueue;
    environment.main = &mainQueue;
    environment.clock = &Clock::system();
    environment.makeStream = [display = options->display](const CaptureSource& source) {
        return std::make_unique<X11CaptureStream>(display, source);
    };
    environment.pixelFormat = options->format;
    std::unique_ptr<RemoteCapture> capture;

    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
    std::optional<std::string> failure;
    // Keeps the first failure and drops later ones. It takes `lock`, which is not recursive, so
    // callers must not hold it.
    auto finish = [&](std::optional<std::string> why) {
        std::lock_guard guard(lock);
        if (why && !failure) failure = why;
        finished = true;
        changed.notify_all();
    };
    // `sync` returns once the start has been requested; the outcome arrives through the callback
    // and is awaited below.
    mainQueue.sync([&] {
        capture = std::make_unique<RemoteCapture>(environment, content);
        capture->onFailure = [&](const CaptureError& e) {
            sink->print(Json{{"event", "failure"}, {"reason", e.what()}});
            finish(std::string("capture failed: ") + e.what());
        };
        capture->onCaptureRegion = [&](const CaptureRegion& region) {
            sink->print(Json{{"event", "captureRegion"}, {"captureRegion", region.toJson()}});
        };
        // On an error the callback returns through `finish` before taking `lock` itself. The
        // viewport is set only after a successful start, and before `started` wakes the waiting
        // thread.
        capture->start(*main, sink, false, target, nullptr, [&](std::optional<CaptureError> e, std::uint64_t) {
            if (e) return finish(std::string("capture did not start: ") + e->what());
            if (options->viewport) capture->setViewport(options->viewport);
            std::lock_guard guard(lock);
            started = true;
            changed.notify_all();
        });
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return started || finished; });
        // Counted from the moment the start is reported, so the time needed to start does not
        // shorten --seconds.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(options->seconds));
        while (!finished && std::chrono::steady_clock::now() < until) {
            // A failed write sets a flag in the sink but does not signal `changed`, so the wait
            // wakes at least every 50 ms to look at it.
            changed.wait_until(guard, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
            if (sink->failed()) break;
        }
    }
    bool stopped = false;
    // No lock is held here. The capture's callbacks take `lock` on this queue, so holding it
    // across `sync` could block both threads.
    mainQueue.sync([&] {
        capture->stop(false, [&] {
            std::lock_guard guard(lock);
            stopped = true;
            changed.notify_all();
        });
    });
    {
        std::unique_lock guard(lock);
        // Waits at most 5 s for the stop to be confirmed, then goes on with the cleanup either
        // way.
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return stopped; });
    }
    // Destroyed on the queue it was created on, and before the file is closed, because its sink
    // writes to that file.
    mainQueue.sync([&] { capture.reset(); });
    // The close can also report a write error, so it counts like a failed frame. A write error is
    // reported ahead of a capture failure when both happened.
    const bool closeFailed = std::fclose(file) != 0;
    if (sink->failed() || closeFailed) {
        return line.failure(err, "cannot write " + options->out);
    }
    if (failure) {
        return line.failure(err, *failure);
    }
    return 0;
}

}  // namespace morlane::devtool
