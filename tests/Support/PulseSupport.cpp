/*
 * Runs a PulseAudio server for one test and points clients at it through PULSE_SERVER. The
 * constructor starts the server in a folder named after the process id and waits for its socket;
 * the destructor stops it, restores the variable and removes the folder. Folder and variable are
 * shared by the whole process, so only one object should live at a time.
 */
#include "Support/PulseSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace morlane::test {

namespace fs = std::filesystem;

PrivatePulse::PrivatePulse(const std::string& sinkName)
    : home_(fs::temp_directory_path() / ("morlane-pulse-" + std::to_string(::getpid()))) {
    fs::create_directories(home_ / "run");
    fs::create_directories(home_ / "config");
    ::chmod((home_ / "run").c_str(), 0700);
    socket_ = (home_ / "native").string();
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "HOME=" + home_.string(),
        "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(), "pulseaudio",
        "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
        "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
        "--load=module-null-sink sink_name=" + sinkName + " rate=48000 channels=2"});
    // The socket file shows that the server is up. The wait ends after about 200 * 25 ms = 5
    // seconds without an error, so callers must check ready().
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
}

PrivatePulse::~PrivatePulse() {
    // The server goes first, so that it no longer uses the folder when it is removed.
    stop();
    if (previous_) {
        ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    std::error_code ignored;
    fs::remove_all(home_, ignored);
}

// A killed server can leave its socket file behind, so the file alone proves nothing.
bool PrivatePulse::ready() const { return server_ && fs::exists(socket_); }

void PrivatePulse::stop() { server_.reset(); }

int PrivatePulse::recordingStreams() const {
    FILE* pipe = ::popen("pactl list short source-outputs 2>/dev/null", "r");
    if (!pipe) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
    // The exit status separates a failed pactl (-1) from a server with no recording streams (0).
    return ::pclose(pipe) == 0 ? lines : -1;
}

bool PrivatePulse::available() {
    return std::system("{ command -v pulseaudio && command -v paplay && command -v pactl && command -v sox; } >/dev/null") == 0;
}

}  // namespace morlane::test
