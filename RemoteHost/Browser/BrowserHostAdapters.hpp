#pragma once

#include <memory>

#include "RemoteHost/Browser/BrowserMediaSession.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

class RemoteCapture;

// The browser's capture on a RemoteCapture object of its own (never the host model's).
class RemoteBrowserCapture final : public BrowserCapture {
public:
    explicit RemoteBrowserCapture(std::unique_ptr<RemoteCapture> capture);
    ~RemoteBrowserCapture() override;

    void start(const HostDisplay& display, std::shared_ptr<CaptureFrameSink> sink,
               std::function<void(std::optional<std::string>, std::uint64_t)> done) override;
    std::uint64_t currentGeneration() const override;
    void stop() override;

private:
    std::unique_ptr<RemoteCapture> capture_;
};

// The host model's view of browser access: whether the service link is up, and ending it all.
class HostBrowserAccess final : public HostBrowserViewer {
public:
    explicit HostBrowserAccess(std::shared_ptr<BrowserMediaSession> session) : session_(std::move(session)) {}

    // Running while an authenticated browser session is live: browser access merely being on
    // (the link to the service up, waiting for a browser) keeps no phone out.
    bool running() const override { return session_->link().connected(); }
    void end() override {
        session_->endMedia();
        session_->link().stop();
        session_->allowControl = false;
    }
    BrowserMediaSession& session() { return *session_; }

private:
    std::shared_ptr<BrowserMediaSession> session_;
};

}  // namespace morlane
