/*
 * Runs an X server on a display number picked for this process, starts clients and shell commands
 * against it, and reads back what it shows. The server reports its display through a pipe, and
 * that name is then handed to clients and commands in DISPLAY. Clients started here are recorded
 * so that stopping can end and reap them before the server. The free functions at the end work on
 * the server's output: they decode a symbol on the screen, average its brightness, and pull
 * rectangles out of text listings.
 */
#include "Support/XvfbSupport.hpp"

#include "Support/CommandSupport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morlane::testing {

// "-displayfd 3" makes the server write its display number to descriptor 3, which startXServer
// connects to its pipe. "-noreset" keeps the server's state when the last client leaves.
PrivateXServer::PrivateXServer(int width, int height, const std::vector<std::string>& arguments) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> words{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    start(words, 10);
}

int privateDisplayNumber() {
    static std::atomic<unsigned> started{0};
    constexpr unsigned first = 1000;
    constexpr unsigned span = 59000;
    const auto pid = static_cast<unsigned>(::getpid());
    // A further server of the same process moves by more than the usual range of process ids.
    unsigned number = first + pid % span;
    // Process 4321 gets 5321 first and 38092 on the next try. The socket check can be overtaken by
    // another server, and after 64 taken numbers the last is returned anyway; startXServer's
    // retries cover both cases.
    for (int tried = 0; tried < 64; ++tried) {
        number = first + (pid + started++ * 32771u) % span;
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) break;
    }
    return static_cast<int>(number);
}

// `words` is the program and its arguments, among them "-displayfd 3"; the display goes in
// between. A pid with a display means the server answered, a pid without one means it was still
// silent at the deadline and must be stopped by the caller, and an empty result means nothing is
// left running. The attempts share one deadline.
StartedXServer startXServer(const std::vector<std::string>& words, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string display = ":" + std::to_string(privateDisplayNumber());
        std::vector<std::string> all{words.front(), display};
        all.insert(all.end(), words.begin() + 1, words.end());
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 3);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<char*> argv;
            for (const auto& w : all) argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // While the parent held this end open, a server that died would not show up as end of file
        // below.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return {};
        }
        pollfd pfd{fds[0], POLLIN, 0};
        std::string number;
        bool ended = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (read(fds[0], &c, 1) != 1) {
                // End of file before a digit means the server gave up, for example because the
                // display was taken, or could not be executed. It is reaped below and another
                // number is tried.
                ended = number.empty();
                break;
            }
            if (c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) return {pid, ":" + number};
        // Still starting at the deadline: the caller stops it as a server that never answered.
        if (!ended) return {pid, {}};
        waitpid(pid, nullptr, 0);
    }
    return {};
}

void PrivateXServer::start(const std::vector<std::string>& words, int seconds) {
    const StartedXServer started = startXServer(words, seconds);
    // Kept even when the display is empty, so that stop() still ends a server that did not answer.
    pid_ = started.pid;
    display_ = started.display;
}

PrivateXServer::~PrivateXServer() { stop(); }

namespace {

// Asks the server to end and waits up to ten seconds for it, then kills it: a server that hangs
// on its way out must not hold the test until its time limit.
void endServer(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "the X server %d did not end within 10 s of SIGTERM; killing it\n", static_cast<int>(pid));
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void PrivateXServer::stop() {
    // Iterates over a copy because kill() erases from clients_. Clients go first, while their
    // server still runs.
    for (const pid_t client : std::vector<pid_t>(clients_)) kill(client);
    if (pid_ > 0) {
        endServer(pid_);
        pid_ = -1;
    }
}

void PrivateXServer::killServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Returns right after the fork: a program that cannot be executed shows up as a client that exits
// with 127, not in the result, which is -1 only when the fork fails.
pid_t PrivateXServer::spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display_.c_str(), 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) clients_.push_back(pid);
    return pid;
}

void PrivateXServer::kill(pid_t pid) {
    const auto it = std::find(clients_.begin(), clients_.end(), pid);
    // A pid that spawn did not record, or that was already killed, is ignored, since its number
    // may by now belong to another process.
    if (it == clients_.end()) return;
    clients_.erase(it);
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string PrivateXServer::run(const std::string& command, int* status) const {
    // Exported: every command of a list or pipeline reaches this server, not the caller's display.
    return runCommand("export DISPLAY=" + display_ + "; " + command, status);
}

// The title is matched whole, as a regular expression inside single quotes, so special characters
// in it count. Returns 0 when no visible window matched in time.
unsigned long PrivateXServer::waitForWindow(const std::string& title, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const std::string id = run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n 1");
        if (!id.empty()) return std::strtoul(id.c_str(), nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

std::optional<std::string> readScreenSymbol(const PrivateXServer& server, const std::string& picture, unsigned long window) {
    server.run("import -window " + (window == 0 ? std::string("root") : std::to_string(window)) + " '" + picture + "'");
    // The picture is tried as captured, then enlarged three times without smoothing, which keeps
    // the edges sharp: a 2-pixel module becomes 6 pixels wide.
    for (const std::string& scale : {std::string(), std::string(" -filter point -resize 300%")}) {
        std::string read = picture;
        if (!scale.empty()) {
            read = picture + ".large.png";
            server.run("convert '" + picture + "'" + scale + " '" + read + "'");
        }
        std::string text = server.run("zbarimg --raw -q -Sbinary '" + read + "' 2>/dev/null");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

// Mean brightness from 0 to 255 of a rectangle of the root window. A width of 0 takes the full
// image size and goes with x and y of 0; the rectangle must lie inside the image, as it is not
// checked.
std::optional<double> xwdMeanLuma(const PrivateXServer& server, int x, int y, int width, int height) {
    const std::string file = server.run("xwd -root -silent");
    const auto card32 = [&](std::size_t index) -> std::uint32_t {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + index * 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    if (file.size() < 100) return std::nullopt;
    const std::uint32_t headerSize = card32(0), imageWidth = card32(4), imageHeight = card32(5);
    const std::uint32_t byteOrder = card32(7), bitsPerPixel = card32(11), bytesPerLine = card32(12);
    const std::uint32_t redMask = card32(14), greenMask = card32(15), blueMask = card32(16), colours = card32(19);
    // Pixels follow the header and 12 bytes for each colour entry: a 160-byte header with 256
    // colours puts them at 3232.
    const std::size_t data = headerSize + std::size_t(colours) * 12;
    if (bitsPerPixel != 32 || file.size() < data + std::size_t(bytesPerLine) * imageHeight) return std::nullopt;
    if (width == 0) {
        width = static_cast<int>(imageWidth);
        height = static_cast<int>(imageHeight);
    }
    const auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
        // Dividing by the mask's lowest set bit moves the channel down, and the rest scales it to
        // 255. Mask 0xff00 on pixel 0x123456 gives 0x34, or 52; a full 5-bit channel, 31, gives
        // 255.
        return (pixel & mask) / (mask & -mask) * 255 / (mask / (mask & -mask));
    };
    double sum = 0;
    for (int row = y; row < y + height; ++row) {
        for (int col = x; col < x + width; ++col) {
            const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + data +
                            std::size_t(row) * bytesPerLine + std::size_t(col) * 4;
            const std::uint32_t pixel = byteOrder == 0
                                            ? p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24)
                                            : (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            // The weights add up to 256, so the shift brings white back to exactly 255; pure green
            // gives 149.
            sum += (29 * channel(pixel, blueMask) + 150 * channel(pixel, greenMask) + 77 * channel(pixel, redMask)) >> 8;
        }
    }
    return sum / (double(width) * height);
}

ScreenRects listedMonitors(const std::string& listing) {
    ScreenRects out;
    // A row such as " 0: +*screen 1920/508x1080/286+0+0" yields "1920x1080+0+0"; the numbers after
    // the slashes are dropped, and rows of another shape are skipped.
    const std::regex line(R"(^\s*\d+:\s+\S+\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    std::istringstream in(listing);
    for (std::string row; std::getline(in, row);) {
        std::smatch m;
        if (std::regex_search(row, m, line)) out.insert(m[1].str() + "x" + m[2].str() + "+" + m[3].str() + "+" + m[4].str());
    }
    return out;
}

ScreenRects coverWindows(const std::string& tree) {
    ScreenRects out;
    // Takes the size and position that stand before a second position: "1920x1080+1920+0  +1920+0"
    // yields "1920x1080+1920+0", the form listedMonitors returns. Negative offsets are kept, as in
    // "+-5".
    const std::regex line(R"re("Morlane privacy curtain":.*\s(\d+x\d+\+-?\d+\+-?\d+)\s+\+)re");
    std::istringstream in(tree);
    for (std::string row; std::getline(in, row);) {
        std::smatch m;
        if (std::regex_search(row, m, line)) out.insert(m[1].str());
    }
    return out;
}

}  // namespace morlane::testing
