#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Transfer/FileChannelLink.hpp"
#include "RemoteShared/Transfer/FileTransferEngine.hpp"
#include "RemoteShared/Transfer/FileTransferIO.hpp"

namespace morlane {


// One side's file transfers for the development tools: the transfer engine of the host or phone
// role over a session's "file" channel, storing every admitted incoming file in one folder and
// sending files named by path. The I/O lives across sessions (its queue is its own); the engine
// is made anew for each session.
//
// Threads: main executor, except receiveBytes and wake, which the media engine's thread calls.
class FolderFileTransfer {
public:
    FolderFileTransfer(bool isHost, Executor& main, std::filesystem::path folder);
    ~FolderFileTransfer();

    // The engine's control frames, to be sent as "file" control actions.
    std::function<bool(const FileFrame&)> sendControl;
    std::function<void(const FileTransferFinish&)> onFinish;
    // The peer asks this side to offer a file under the given transfer id.
    std::function<void(const std::string&)> onRequest;

    // A session's file channel is ready / the session ended.
    void begin(std::shared_ptr<FileChannelLink> link);
    void end();

    void receiveFrame(const FileFrame& frame);                   // main
    void receiveBytes(const Bytes& message);                     // media engine thread
    void wake();                                                 // media engine thread
    FileTransferEngine::SendResult send(const std::filesystem::path& file,
                                        const std::optional<std::string>& transfer = std::nullopt);
    FileTransferEngine::SendResult request();

    // A finished transfer as the tools print it: direction, status, name and saved path.
    static Json describe(const FileTransferFinish& finish);

private:
    const bool isHost_;
    Executor& main_;
    const std::filesystem::path folder_;
    SerialQueue queue_{"morlane.file-transfer"};
    std::shared_ptr<FileTransferIO> io_;
    std::shared_ptr<FileTransferEngine> engine_;
};

}  // namespace morlane
