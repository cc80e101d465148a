/*
 * Gives each user one running application, with a file lock deciding who is first and a local
 * socket carrying messages to it. claim() takes the lock with plain system calls, so it can run
 * before any Qt application exists. The winner then calls listen(), and accept() turns each
 * complete request line into an onReopen_ call. A process that finds the lock taken uses
 * sendReopen() instead, which retries because the winner may hold the lock for a while before it
 * listens. Both sides share the private folder, the socket name and the request length limit.
 */
#include "RemoteHost/App/HostSingleInstance.hpp"

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"

namespace morlane {

namespace {

namespace fs = std::filesystem;

const Log& log() {
    static const Log instance("app");
    return instance;
}

constexpr const char* kFolderName = "com.tavrel.Quillbox.RemoteHost";
// Both ends depend on this limit: the sender cuts its request to fit, and the receiver drops a
// connection that exceeds it without completing a line.
constexpr std::size_t kLongestRequest = 512;

// A folder of ours that nobody else may enter: made 0700 where missing, refused when it is a
// link, belongs to another user or lets others in.
bool privateFolder(const fs::path& folder, std::string& error) {
    try {
        paths::ensureFolder(folder);
    } catch (const fs::filesystem_error& e) {
        error = folder.string() + ": " + e.code().message();
        return false;
    }
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder is refused. The mask 077 covers the
    // group and other bits: 0700 gives 0 and passes, while 0750 leaves 050 and is refused. An
    // existing folder with a wider mode is not tightened.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        error = folder.string() + " is not a private folder of this user";
        return false;
    }
    return true;
}

}  // namespace

fs::path HostSingleInstance::defaultFolder() {
    // Only an absolute path counts; an unset, empty or relative value falls through to the
    // application support folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        return fs::path(runtime) / kFolderName;
    }
    return paths::applicationSupport() / kFolderName / "run";
}

HostSingleInstance::Claim HostSingleInstance::claim(const fs::path& folder) {
    Claim claim;
    if (!privateFolder(folder, claim.error)) return claim;
    const fs::path lock = folder / "instance.lock";
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
    // lock after this process has ended. O_NOFOLLOW makes the open fail when the lock file is a
    // link.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        claim.error = lock.string() + ": " + std::strerror(errno);
        return claim;
    }
    // The kernel drops the lock when its holder ends, even after a crash, so the presence of the
    // file alone means nothing. LOCK_NB makes a taken lock return at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            claim.outcome = Outcome::another;
        } else {
            claim.error = lock.string() + ": " + std::strerror(error);
        }
        return claim;
    }
    claim.outcome = Outcome::first;
    // The constructor is private, so make_unique cannot reach it. From here the instance owns the
    // descriptor, and with it the lock.
    claim.instance.reset(new HostSingleInstance(fd, folder / "instance.socket"));
    return claim;
}

bool HostSingleInstance::sendReopen(const fs::path& folder, const std::string& startupId, int timeoutMs) {
    const fs::path socket = folder / "instance.socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the closing zero that the zeroed address supplies, so a path
    // exactly as long as sun_path is refused.
    if (socket.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    // The id is cut to 512 - 16 = 496 bytes; with "reopen " and the newline the request is at most
    // 504 bytes, within the receiver's limit.
    std::string request = "reopen " + startupId.substr(0, kLongestRequest - 16) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The first instance may hold the lock and not listen yet: try again until the deadline.
    do {
        // Each attempt gets a new socket, since one whose connect failed cannot be reliably used
        // again. The loop tests the deadline at its end, so even a timeout of 0 tries once.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // MSG_NOSIGNAL turns a vanished receiver into an error instead of a SIGPIPE that would
            // end this process. A partial write counts as failure.
            const bool written = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
            ::close(fd);
            return written;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

HostSingleInstance::HostSingleInstance(int lockFd, fs::path socket) : lockFd_(lockFd), socket_(std::move(socket)) {}

HostSingleInstance::~HostSingleInstance() {
    // The server goes before the lock. Closing it removes the socket file, and if the lock were
    // free by then, that could be the file of the next instance.
    if (server_) {
        server_->close();
        delete server_;
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool HostSingleInstance::listen(std::function<void(const std::string&)> onReopen) {
    onReopen_ = std::move(onReopen);
    // Holding the lock, a socket file left by an earlier run is stale.
    std::error_code ignored;
    fs::remove(socket_, ignored);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(socket_.string()))) {
        log().error("the instance socket cannot listen: {}", {pub(server_->errorString().toStdString())});
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
    return true;
}

void HostSingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The server owns its pending connections; moving the socket under this object keeps it
        // alive independently of the server.
        socket->setParent(this);
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid()) {
            log().notice("a reopen request from another user was refused", {});
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            // A request may arrive in pieces, so nothing is read until a newline is there.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > static_cast<qint64>(kLongestRequest)) socket->abort();
                return;
            }
            const std::string line = socket->readLine(kLongestRequest).trimmed().toStdString();
            socket->disconnectFromServer();
            socket->deleteLater();
            // An empty startup id arrives as "reopen " and is trimmed to "reopen", so both forms
            // are accepted.
            if (line == "reopen" || line.rfind("reopen ", 0) == 0) {
                // A startup id is printable ASCII without spaces; anything else is not passed on.
                std::string id = line.size() > 7 ? line.substr(7) : std::string();
                // An unsuitable id is emptied, but the request still goes ahead. Bytes above 127
                // fail one of the two tests whether char is signed or not.
                for (const char c : id) {
                    if (c <= ' ' || c > '~') {
                        id.clear();
                        break;
                    }
                }
                if (onReopen_) onReopen_(id);
            }
        });
        // Frees a connection whose peer leaves without sending a complete line.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

}  // namespace morlane
