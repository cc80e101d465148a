/*
 * Lets the browser media session drive a RemoteCapture through the BrowserCapture interface,
 * passing health changes and failures up and turning capture errors into plain text.
 */
#include "RemoteHost/Browser/BrowserHostAdapters.hpp"

#include "RemoteHost/Capture/RemoteCapture.hpp"

namespace morlane {

RemoteBrowserCapture::RemoteBrowserCapture(std::unique_ptr<RemoteCapture> capture) : capture_(std::move(capture)) {
    // onHealth is looked up at each event, so it may be set after construction.
    capture_->onHealth = [this](bool healthy) {
        if (onHealth) onHealth(healthy);
    };
    capture_->onFailure = [this](const CaptureError& error) {
        if (onFailure) onFailure(error.what());
    };
}

// The callbacks hold this object's address, so they are cleared while capture_ still exists.
RemoteBrowserCapture::~RemoteBrowserCapture() {
    capture_->onHealth = nullptr;
    capture_->onFailure = nullptr;
}

void RemoteBrowserCapture::start(const HostDisplay& display, std::shared_ptr<CaptureFrameSink> sink,
                                 std::function<void(std::optional<std::string>, std::uint64_t)> done) {
    capture_->start(display, std::move(sink), false, std::nullopt, {},
                    [done = std::move(done)](std::optional<CaptureError> error, std::uint64_t token) {
                        if (error) done(std::string(error->what()), token);
                        else done(std::nullopt, token);
                    });
}

std::uint64_t RemoteBrowserCapture::currentGeneration() const { return capture_->ownership().current; }

void RemoteBrowserCapture::stop() { capture_->stop(false); }

}  // namespace morlane
