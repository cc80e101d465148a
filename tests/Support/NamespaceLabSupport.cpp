/*
 * Builds small networks out of Linux network namespaces and runs processes inside them.
 * NamespaceLab creates and links the namespaces through shell calls to ip, starts Avahi daemons
 * there, and takes everything down in its destructor. childTest() gives the command that runs this
 * same executable inside a namespace; ChildProcess starts such a command and reads its output
 * through a pipe, which is where the lines of LabChild::say() arrive. InNetwork moves the calling
 * thread itself instead. The unavailableReason() functions tell beforehand whether the machine has
 * what this needs.
 */
#include "Support/NamespaceLabSupport.hpp"

#include "Platform/Qt/QtMainExecutor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace morlane::test {

namespace {

// True only when the command exits with 0. The redirection is appended as text and binds to the
// last command, so a list needs braces around it to be silenced as a whole.
bool shell(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

// Makes the text one single-quoted shell word. A quote inside closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::optional<std::string> NamespaceLab::unavailableReason() {
    if (geteuid() != 0) return "network namespaces need root";
    if (!shell("command -v ip")) return "iproute2 (ip) is not installed";
    // Root alone does not settle it, as a container may still refuse, so a namespace is really
    // made and removed.
    const std::string probe = "mlprobe" + std::to_string(getpid());
    if (!shell("ip netns add " + probe)) return "ip netns add is not permitted here";
    shell("ip netns del " + probe);
    return std::nullopt;
}

NamespaceLab::NamespaceLab() = default;

NamespaceLab::~NamespaceLab() {
    // The daemons go first, while their namespaces still have names. A bus left in the background
    // by a daemon's script is ended by the kill in the loop below.
    daemons_.clear();
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
        // Ends anything a test left running inside before the namespace goes.
        shell("ip netns pids " + *it + " | xargs -r kill -9");
        shell("ip netns del " + *it);
    }
    if (!folder_.empty()) {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// A daemon that failed to start also stays in daemons_ until the lab goes. The list holds
// pointers, so an address returned earlier stays valid when the list grows.
const NamespaceAvahi* NamespaceLab::startAvahi(const std::string& ns, const std::string& interface) {
    daemons_.push_back(std::make_unique<NamespaceAvahi>(ns, interface, "morlane-" + ns, folder() / ns));
    return daemons_.back()->started() ? daemons_.back().get() : nullptr;
}

const std::filesystem::path& NamespaceLab::folder() {
    if (folder_.empty()) {
        folder_ = std::filesystem::temp_directory_path() / ("morlane-lab-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
    }
    return folder_;
}

std::vector<std::string> NamespaceLab::childTest(const std::string& ns, const std::string& filter,
                                                 const std::map<std::string, std::string>& environment) {
    // These are separate arguments that no shell reads, so values need no quoting. env sets the
    // variables after ip has entered the namespace.
    std::vector<std::string> argv{"ip", "netns", "exec", ns, "env"};
    for (const auto& [key, value] : environment) argv.push_back(key + "=" + value);
    argv.insert(argv.end(), {selfExecutable(), "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"});
    return argv;
}

// QCoreApplication keeps referring to argc and argv, so both are members declared before app_ and
// outlive it. main_ is declared after app_ and is therefore destroyed before it.
LabChild::LabChild(const char* name)
    : argv_{const_cast<char*>(name), nullptr},
      app_(std::make_unique<QCoreApplication>(argc_, argv_)),
      main_(std::make_unique<QtMainExecutor>()) {}

// Defined here because the header only forward-declares the two classes whose destructors the
// unique_ptrs call.
LabChild::~LabChild() = default;

void LabChild::say(const std::string& line) {
    std::printf("LAB %s\n", line.c_str());
    // Standard output into a pipe is buffered in blocks, so without the flush the parent could
    // wait for a line that was already printed.
    std::fflush(stdout);
}

// With process id 4321 and suffix "a" the name is "ml4321a". An empty string means the namespace
// was not made; otherwise it is recorded at once, so the destructor removes it whatever follows.
std::string NamespaceLab::add(const std::string& suffix) {
    const std::string name = "ml" + std::to_string(getpid()) + suffix;
    if (!shell("ip netns add " + name)) return {};
    namespaces_.push_back(name);
    run(name, "ip link set lo up");
    return name;
}

bool NamespaceLab::run(const std::string& ns, const std::string& command) {
    // Quoting hands the whole command to the inner sh, so operators such as && and | act inside
    // the namespace and not in the outer shell.
    return shell("ip netns exec " + ns + " sh -c " + quoted(command));
}

bool NamespaceLab::link(const std::string& nsA, const std::string& ifA, const std::string& addrA,
                        const std::string& nsB, const std::string& ifB, const std::string& addrB) {
    // The peer end is created directly in nsB, so it never has to be moved there. The chain stops
    // at the first failure, and what was made by then stays until the namespaces go.
    return run(nsA, "ip link add " + ifA + " type veth peer name " + ifB + " netns " + nsB) &&
           run(nsA, "ip addr add " + addrA + " dev " + ifA + " && ip link set " + ifA + " up") &&
           run(nsB, "ip addr add " + addrB + " dev " + ifB + " && ip link set " + ifB + " up");
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    int pipeFds[2];
    // Without a pipe nothing is spawned: pid_ and fd_ stay -1 and started() is false.
    if (pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes into the pipe; standard error stays the parent's.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken once env is complete, since growing the vector could move its
    // strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must close, or reading would never reach the end of the
    // output.
    close(pipeFds[1]);
    fd_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    // finish() sets pid_ to -1 after reaping, so a process id that may have been reused is not
    // signalled here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

// Takes complete lines from buffer_ before it looks at the deadline or the pipe, so lines that
// came in one read are all handed out, even after the time is up or the pipe is closed.
std::optional<std::string> ChildProcess::nextLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(line);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted wait goes round again, and the deadline check above decides
        // whether to stop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// consumed_ counts the lines already examined, and each is examined once. If the output is B then
// A, waiting for "A" uses up both, and a later wait for "B" needs a new one. The first loop covers
// lines that finish() read without examining them.
std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (consumed_ < lines_.size()) {
        const std::string& line = lines_[consumed_++];
        if (line.rfind(prefix, 0) == 0) return line;
    }
    while (auto line = nextLine(deadline)) {
        consumed_ = lines_.size();
        if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
}

std::vector<Json> ChildProcess::jsonOutput() const {
    std::vector<Json> out;
    for (const auto& line : lines_) {
        if (!line.empty() && line[0] == '{') out.push_back(parseJson(line));
    }
    return out;
}

std::optional<int> ChildProcess::finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Ends at the end of output or at the deadline. A process that the child started and that
    // still holds the pipe open keeps this reading too.
    while (nextLine(deadline)) {
    }
    if (pid_ <= 0) return std::nullopt;
    // Output ends when the child exits; give it until the deadline to be reaped by itself.
    int status = 0;
    pid_t reaped = 0;
    // WNOHANG keeps the wait bounded; the empty poll is a 10 ms sleep between tries.
    while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, 10);
    }
    const bool exited = reaped == pid_;
    if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // A child ended by a signal has no exit code, so it gives nullopt as well.
    if (!exited || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::optional<std::string> NamespaceAvahi::unavailableReason() {
    if (!shell("{ command -v avahi-daemon && command -v dbus-daemon; }")) return "avahi-daemon and dbus-daemon are needed";
    return std::nullopt;
}

NamespaceAvahi::NamespaceAvahi(const std::string& ns, const std::string& interface, const std::string& hostName,
                               const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Set before the files are written, because both the bus configuration and the start script
    // contain it.
    bus = "unix:path=" + (folder / "bus").string();
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>" << bus << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder / "avahi.conf") << "[server]\nhost-name=" << hostName << "\nuse-ipv4=yes\nuse-ipv6=no\n"
                                         << "allow-interfaces=" << interface << "\nenable-dbus=yes\n"
                                         << "[wide-area]\nenable-wide-area=no\n"
                                         << "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // The daemon keeps its pid file and socket in /run: a private one in a mount namespace. Avahi
    // gives up at once when the bus is not there yet, so it starts once the bus listens (bounded:
    // a bus that never comes leaves Avahi to fail, and the test with it).
    const std::string socket = (folder / "bus").string();
    // The wait for the bus socket is at most 300 sleeps of 0.05 s, about 15 s, which fits in the
    // 30 s allowed below. "started" is printed once that wait is over. exec then puts Avahi in the
    // shell's place, so killing the ChildProcess reaches the daemon itself.
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                               "(dbus-daemon --nofork --config-file=" + (folder / "bus.conf").string() + " &) && "
                               "i=0; while [ ! -S " + socket + " ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; "
                               "export DBUS_SYSTEM_BUS_ADDRESS=" + bus + " && "
                               "echo started && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
                               (folder / "avahi.conf").string();
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c", script});
    ready = process->waitForLine("started", std::chrono::seconds(30)).has_value();
}

// Defined here, where ChildProcess is a complete type, as its unique_ptr needs.
NamespaceAvahi::~NamespaceAvahi() = default;

// A network namespace belongs to a thread, hence thread-self. The current one is opened first, and
// without it the move is not tried, since there would be no way back.
InNetwork::InNetwork(const std::string& ns) : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

InNetwork::~InNetwork() {
    // This acts on the thread that runs the destructor, so the guard must go on the thread that
    // made it.
    if (entered_) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
}

std::vector<std::string> wakePacketListener(const std::string& ns, const std::string& mac) {
    // The expected packet is six 0xff bytes and the address 16 times: 6 + 16 * 6 = 102 bytes.
    // IP_PKTINFO is switched on because recvmsg otherwise tells only the sender; bytes 8 to 11 of
    // that record are the destination in the IP header, which tells a broadcast from a direct
    // send.
    const std::string script = R"(
import socket, sys
PKTINFO = getattr(socket, 'IP_PKTINFO', 8)  # Linux's value
expected = b'\xff' * 6 + bytes.fromhex(sys.argv[1].replace(':', '')) * 16
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, PKTINFO, 1)
s.bind(('0.0.0.0', 9))
print('READY', flush=True)
while True:
    data, anc, _, src = s.recvmsg(4096, 256)
    dst = '?'
    for level, kind, info in anc:
        if level == socket.IPPROTO_IP and kind == PKTINFO:
            dst = socket.inet_ntoa(info[8:12])
    if data == b'end':
        print('END', flush=True)
        continue
    same = len(data) == len(expected) and all(data[i] == expected[i] for i in range(len(expected)))
    print('PACKET', src[0], dst, len(data), 'match' if same else 'mismatch', flush=True)
)";
    // With -c, the argument after the script becomes sys.argv[1], where the script reads the
    // address.
    return {"ip", "netns", "exec", ns, "/usr/bin/python3", "-c", script, mac};
}

}  // namespace morlane::test
