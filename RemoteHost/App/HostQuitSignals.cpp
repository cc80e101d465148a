#include "RemoteHost/App/HostQuitSignals.hpp"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

// The pipe's two ends and the process they belong to. A child between fork and exec still runs
// the handler; it must not write into its parent's pipe.
std::atomic<int> writeEnd{-1};
std::atomic<int> readEnd{-1};
std::atomic<pid_t> owner{0};

void writeReason(int reason) {
    const int fd = writeEnd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(reason);
    // The pipe is non-blocking: when it is full, requests enough are already waiting.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void onQuitSignal(int signal) {
    const int savedErrno = errno;
    if (::getpid() != owner.load(std::memory_order_relaxed)) {
        // A forked child before its exec: behave as it would without us.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        errno = savedErrno;
        return;
    }
    writeReason(signal);
    errno = savedErrno;
}

}  // namespace

void catchQuitSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            static const Log log("app");
            log.error("quit signals cannot be caught: no pipe", {});
            return;
        }
        owner.store(::getpid());
        readEnd.store(ends[0]);
        writeEnd.store(ends[1], std::memory_order_release);
        struct sigaction action{};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        // A mask inherited from whoever started us is not passed on either.
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGTERM);
        sigaddset(&quit, SIGINT);
        ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
    });
}

void requestQuitFromAnyThread(int reason) { writeReason(reason); }

HostQuitSignals::HostQuitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    catchQuitSignals();
    fd_ = readEnd.load();
    if (fd_ < 0) return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readSignals(); });
    // A signal taken before the loop ran waits in the pipe.
    QMetaObject::invokeMethod(this, [this] { readSignals(); }, Qt::QueuedConnection);
}

HostQuitSignals::~HostQuitSignals() { delete notifier_; }

void HostQuitSignals::readSignals() {
    unsigned char reasons[64];
    ssize_t n = 0;
    while ((n = ::read(fd_, reasons, sizeof reasons)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (onSignal_) onSignal_(reasons[i]);
        }
    }
}

}  // namespace morlane
