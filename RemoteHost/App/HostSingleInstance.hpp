#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace morlane {

// One running application per user. The first launch holds an exclusive lock on a file in a
// private folder (0700, ours) and listens on a local socket beside it; a later launch finds the
// lock taken, tells the first one to come forward ("reopen", with its startup id so the raised
// window may take the focus) and ends.
class HostSingleInstance : public QObject {
public:
    // The folder for the lock and the socket: $XDG_RUNTIME_DIR/com.tavrel.Quillbox.RemoteHost,
    // else the application support folder's "run" subfolder.
    static std::filesystem::path defaultFolder();

    enum class Outcome { first, another, failed };
    struct Claim {
        Outcome outcome = Outcome::failed;
        std::string error;          // for `failed`
        std::unique_ptr<HostSingleInstance> instance;  // for `first`
    };
    // Takes the lock (no Qt application needed). `failed` when the folder is not private or the
    // lock cannot be taken for another reason than a running instance.
    static Claim claim(const std::filesystem::path& folder);

    // Asks the running instance to come forward; waits up to `timeoutMs` for it to listen. True
    // once the request was written.
    static bool sendReopen(const std::filesystem::path& folder, const std::string& startupId, int timeoutMs = 1000);

    ~HostSingleInstance() override;

    // Starts listening (needs the Qt application). `onReopen` receives the sender's startup id
    // (empty when it had none) for each request from a process of this user.
    bool listen(std::function<void(const std::string& startupId)> onReopen);

    const std::filesystem::path& socketPath() const { return socket_; }

private:
    HostSingleInstance(int lockFd, std::filesystem::path socket);
    void accept();

    int lockFd_;
    std::filesystem::path socket_;
    QLocalServer* server_ = nullptr;
    std::function<void(const std::string&)> onReopen_;
};

}  // namespace morlane
