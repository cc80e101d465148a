// A stand-in for the host in the watchdog helper's tests, copied into a test install as
// bin/morlane. It keeps the run record the way the host does: on start, a heartbeat every half
// second, a clean exit on SIGTERM. What the host would decide comes from "standin.json" beside
// the executable, read at every beat:
//   {"heartbeat": true, "curtainUp": false, "awayCoverUp": false, "resumeSharing": false}
// (all optional; "resumeSharing" stamps crashLoopResetAt with the start time, as the user's
// resume after a crash-loop stop does). Each start appends "<pid> <arguments>" to "standin.log".

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/Paths.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

using namespace morlane;
using namespace morlane::watchdog;
namespace fs = std::filesystem;

namespace {

struct Settings {
    bool heartbeat = true;
    bool curtainUp = false;
    std::optional<bool> awayCoverUp;
    bool resumeSharing = false;
};

Settings readSettings(const fs::path& file) {
    Settings s;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const Json j = parseJson(text.str());
        s.heartbeat = j.value("heartbeat", true);
        s.curtainUp = j.value("curtainUp", false);
        if (j.contains("awayCoverUp")) s.awayCoverUp = j["awayCoverUp"].get<bool>();
        s.resumeSharing = j.value("resumeSharing", false);
    } catch (const std::exception&) {
        // Missing or unreadable: the defaults.
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC);

    const std::string executable = process::executablePath(::getpid()).value_or("");
    const fs::path folder = fs::path(executable).parent_path();
    {
        std::string line = std::to_string(::getpid());
        for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
        std::ofstream(folder / "standin.log", std::ios::app) << line << '\n';
    }
    const fs::path bundle = fs::path(executable).parent_path().parent_path();
    const auto identifier = WatchdogFiles::bundleIdentifier(bundle.string());
    if (signalFd < 0 || !identifier) return 1;
    const WatchdogFiles files = WatchdogFiles::forBundle(paths::applicationSupport(), *identifier, bundle.string());

    const Clock& clock = Clock::system();
    HostRunRecord record;
    record.pid = ::getpid();
    record.launchID = Uuid::random().uppercaseString();
    record.bootSession = process::bootSession();
    record.executablePath = executable;
    record.startedAt = clock.wallDate() + kUnixToReferenceDateSeconds;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--morlane-safe-mode") record.safeMode = true;
    record.beat(clock);

    for (;;) {
        const Settings settings = readSettings(folder / "standin.json");
        if (settings.heartbeat) record.beat(clock);
        record.curtainUp = settings.curtainUp;
        record.awayCoverUp = settings.awayCoverUp;
        if (settings.resumeSharing) record.crashLoopResetAt = record.startedAt;
        if (!store::write(record, files.hostFile())) return 1;
        pollfd fd{signalFd, POLLIN, 0};
        if (::poll(&fd, 1, 500) > 0) {
            record.cleanExit = true;
            return store::write(record, files.hostFile()) ? 0 : 1;
        }
    }
}
