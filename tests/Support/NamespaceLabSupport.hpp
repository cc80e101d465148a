#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"

class QCoreApplication;

namespace morlane {
class QtMainExecutor;
}

namespace morlane::test {

class ChildProcess;

// An mDNS responder for one namespace: a private system bus and an Avahi daemon limited to one
// interface, running until the object goes (the namespace's teardown ends the bus with it).
struct NamespaceAvahi {
    // Why it cannot run here (avahi-daemon or dbus-daemon missing), or nullopt.
    static std::optional<std::string> unavailableReason();
    // Starts both in `ns`, their files under `folder`; `started()` is false when they did not.
    NamespaceAvahi(const std::string& ns, const std::string& interface, const std::string& hostName,
                   const std::filesystem::path& folder);
    ~NamespaceAvahi();

    bool started() const { return ready; }
    // The value of DBUS_SYSTEM_BUS_ADDRESS for processes of the namespace that use this daemon.
    std::string bus;
    std::unique_ptr<ChildProcess> process;
    bool ready = false;
};

// Moves the calling thread (and every process it starts from now on) into a network namespace;
// the previous one comes back when the guard goes. For programs that read nothing from /sys,
// which only "ip netns exec" mounts for the namespace.
class InNetwork {
public:
    explicit InNetwork(const std::string& ns);
    ~InNetwork();
    InNetwork(const InNetwork&) = delete;
    InNetwork& operator=(const InNetwork&) = delete;
    bool entered() const { return entered_; }

private:
    int previous_;
    bool entered_ = false;
};

// Network namespaces made for one test and removed again, whatever happens. Every name carries
// the process id, so parallel runs never meet. Only addresses inside these namespaces are used.
class NamespaceLab {
public:
    // Why namespaces cannot be made here (not root, no iproute2, no permission), or nullopt.
    static std::optional<std::string> unavailableReason();

    NamespaceLab();
    ~NamespaceLab();
    NamespaceLab(const NamespaceLab&) = delete;
    NamespaceLab& operator=(const NamespaceLab&) = delete;

    // Creates a namespace with its loopback up; returns its name.
    std::string add(const std::string& suffix);
    // Runs a shell command inside a namespace; false when it fails.
    bool run(const std::string& ns, const std::string& command);
    // A veth pair between two namespaces, each end up with its address (CIDR form).
    bool link(const std::string& nsA, const std::string& ifA, const std::string& addrA, const std::string& nsB,
              const std::string& ifB, const std::string& addrB);
    // An Avahi daemon for one interface of a namespace, kept until the lab goes; nullptr when it
    // did not start.
    const NamespaceAvahi* startAvahi(const std::string& ns, const std::string& interface);
    // A scratch folder of the lab's own, removed with it.
    const std::filesystem::path& folder();

    // The command that runs one disabled test of this executable as a child inside `ns`, with
    // `environment` added.
    static std::vector<std::string> childTest(const std::string& ns, const std::string& filter,
                                              const std::map<std::string, std::string>& environment);

private:
    std::vector<std::string> namespaces_;
    std::vector<std::unique_ptr<NamespaceAvahi>> daemons_;
    std::filesystem::path folder_;
};

// What a child test (see NamespaceLab::childTest) runs on: a Qt application and its main
// executor. `say` prints a line its parent waits for ("LAB " and the text), at once.
class LabChild {
public:
    explicit LabChild(const char* name);
    ~LabChild();
    LabChild(const LabChild&) = delete;
    LabChild& operator=(const LabChild&) = delete;
    static void say(const std::string& line);

    QCoreApplication& app() { return *app_; }
    QtMainExecutor& main() { return *main_; }

private:
    int argc_ = 1;
    char* argv_[2];
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<QtMainExecutor> main_;
};

// A child process whose standard output is read line by line.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line that starts with `prefix`, or nullopt when none came within the time-out or
    // the child ended. Other lines are kept in output().
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
    const std::vector<std::string>& output() const { return lines_; }
    // The lines of output() that are JSON objects (those starting with "{"), parsed; throws
    // JsonDecodeError on one that does not parse.
    std::vector<Json> jsonOutput() const;
    // Reads what remains until the child exits (bounded by the time-out), then reaps it. The
    // child's exit code when it ended by itself within the time-out, else nullopt (killed).
    std::optional<int> finish(std::chrono::milliseconds timeout);

private:
    std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::size_t consumed_ = 0;
};

// The path of the running test executable.
std::string selfExecutable();

// The command of a UDP port 9 listener in `ns`: "READY" once bound, then "PACKET <source> <header
// destination> <length> match|mismatch" for each datagram (match: the wake packet for `mac`,
// checked byte by byte), and "END" for the marker datagram "end".
std::vector<std::string> wakePacketListener(const std::string& ns, const std::string& mac);

}  // namespace morlane::test
