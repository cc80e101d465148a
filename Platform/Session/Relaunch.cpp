#include "Platform/Session/Relaunch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "Foundation/Log.hpp"

extern char** environ;

namespace morlane {

namespace {

// $0 is the program, $1 the pid to outlive, the rest the program's arguments.
constexpr const char* kScript =
    "pid=$1; shift; while kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; done; exec \"$0\" \"$@\"";

}  // namespace

bool relaunchAfterExit(pid_t pid, const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"/bin/sh", "-c", kScript, program, std::to_string(pid)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours is handed on: no socket, pipe or lock file outlives us in the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The helper starts with no signal blocked: the application blocks its quit signals to read
    // them itself, and a child would inherit that mask.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t helper = -1;
    const int error = posix_spawn(&helper, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        Log("relaunch").error("the relaunch helper could not be started: {}", {pub(std::to_string(error))});
        return false;
    }
    return true;
}

}  // namespace morlane
