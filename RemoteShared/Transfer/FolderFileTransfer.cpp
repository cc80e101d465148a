/*
 * Connects a transfer engine, created by begin and dropped by end, with a FileTransferIO that
 * lasts as long as this object. Control frames and requests go through the engine, while raw
 * channel bytes go straight to the I/O object. Without an engine, send and request answer
 * cancelled and incoming frames are ignored.
 */
#include "RemoteShared/Transfer/FolderFileTransfer.hpp"

#include "Foundation/Clock.hpp"
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"

namespace morlane {

namespace {

double uptime() { return Clock::system().uptimeSeconds(); }

}  // namespace

FolderFileTransfer::FolderFileTransfer(bool isHost, Executor& main, std::filesystem::path folder)
    : isHost_(isHost), main_(main), folder_(std::move(folder)) {
    io_ = FileTransferIO::make(queue_, uptime);
}

// The engine's callbacks capture this, so the engine is cancelled and released before the members
// go.
FolderFileTransfer::~FolderFileTransfer() { end(); }

void FolderFileTransfer::begin(std::shared_ptr<FileChannelLink> link) {
    end();
    engine_ = FileTransferEngine::make(isHost_, uptime, io_, main_);
    // The public callback is looked up at each call, so it may be set after begin; while it is
    // unset, the frame counts as not sent.
    engine_->sendControl = [this](const FileFrame& frame) { return sendControl && sendControl(frame); };
    // Held weakly, so the engine does not keep a closed session's channel alive; it gets null once
    // the channel is gone.
    engine_->link = [weak = std::weak_ptr<FileChannelLink>(link)] { return weak.lock(); };
    engine_->onFinish = [this](const FileTransferFinish& finish) {
        if (onFinish) onFinish(finish);
    };
    engine_->onRequest = [this](const std::string& transfer) {
        if (onRequest) onRequest(transfer);
    };
    engine_->admit = [folder = folder_](const FileTransferOffer& offer, FileTransferEngine::AdmissionCompletion done) {
        try {
            // The same folder serves for partial and final files, which keeps the closing rename
            // within one directory.
            done(std::make_shared<FolderFileSink>(folder, folder, offer.name, offer.transfer, nullptr));
        } catch (...) {
            done(FolderFileSink::status(std::current_exception()));
        }
    };
}

void FolderFileTransfer::end() {
    if (!engine_) return;
    engine_->cancelAll(FileTransferStatus::cancelled, false);
    engine_->reset();
    engine_.reset();
}

void FolderFileTransfer::receiveFrame(const FileFrame& frame) {
    if (engine_) engine_->receive(frame);
}

// Uses io_ and not engine_: the pointer io_ is set once in the constructor, while engine_ changes
// on the main executor and this runs on another thread.
void FolderFileTransfer::receiveBytes(const Bytes& message) { io_->receive(message); }

void FolderFileTransfer::wake() { io_->wake(); }

FileTransferEngine::SendResult FolderFileTransfer::send(const std::filesystem::path& file,
                                                        const std::optional<std::string>& transfer) {
    if (!engine_) return FileTransferStatus::cancelled;
    std::shared_ptr<FileByteSource> source;
    try {
        source = std::make_shared<FileHandleByteSource>(file, nullptr);
    } catch (...) {
        // A file that cannot be opened is reported as the return value, before the engine hears of
        // it.
        return FolderFileSink::status(std::current_exception());
    }
    // Only the last path component is passed as the name, so "/tmp/a/report.pdf" is offered as
    // "report.pdf".
    return engine_->send(std::move(source), file.filename().string(), std::nullopt, transfer);
}

Json FolderFileTransfer::describe(const FileTransferFinish& finish) {
    Json line{{"direction", finish.direction == FileTransferDirection::incoming ? "incoming" : "outgoing"},
              {"status", std::string(rawValue(finish.status))}};
    // Name and path are left out when absent, so readers of the line must not expect those keys.
    if (finish.name) line["name"] = *finish.name;
    if (finish.savedURL) line["path"] = finish.savedURL->string();
    return line;
}

FileTransferEngine::SendResult FolderFileTransfer::request() {
    if (!engine_) return FileTransferStatus::cancelled;
    return engine_->request();
}

}  // namespace morlane
