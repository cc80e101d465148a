#pragma once

// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMedia.hpp"

#include "RemoteHost/Browser/BrowserPeerController.hpp"

namespace morlane {

// The browser's peer connection on PeerMedia: signals, the control channel and the captured
// frames (through the peer's frame transform). Main thread, except the frame path.
class BrowserPeerMedia final : public BrowserPeerConnection {
public:
    explicit BrowserPeerMedia(std::shared_ptr<PeerMedia> peer);
    ~BrowserPeerMedia() override;

    void offer() override { peer_->offer(); }
    void receive(const MediaSignal& signal) override { peer_->receive(signal); }
    bool sendControl(ByteView message) override { return peer_->sendControl(message); }
    void close() override { peer_->close(); }
    std::shared_ptr<BrowserPeerHandle> handle() override { return handle_; }

private:
    std::shared_ptr<PeerMedia> peer_;
    std::shared_ptr<BrowserPeerHandle> handle_;
};

}  // namespace morlane
