#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "tools/JsonLines.hpp"

namespace morlane {
class PeerMedia;
class SessionMediaEngine;
class FolderFileTransfer;
class RemoteCapture;
class HostClipboardService;
class X11Clipboard;
}  // namespace morlane

namespace morlane::devtool {

class XInputSession;

// What the development host runs while a phone is connected, standing in for the host
// application's model: the display's capture into the session's video sender, the capture
// health that tells the phone its epochs, the phone's input posted with XTest, clipboard sync,
// and a statistics line each second. Main (Qt) thread; capture frames run on the capture queue.
class HostSessionServices {
public:
    struct Options {
        std::string display;
        bool hevc = false;      // send HEVC instead of H.264
        bool loopback = false;  // media over loopback addresses (tests on one machine)
        std::optional<std::filesystem::path> files;  // where files from the phone are stored
        std::optional<std::filesystem::path> offer;  // the file offered when the phone asks for one
    };

    HostSessionServices(Executor& main, tools::EventPrinter& printer, Options options);
    ~HostSessionServices();

    // The media engine for the coordinator: the session's peer media with the chosen codec.
    std::shared_ptr<SessionMediaEngine> mediaEngine() const;

    // Sends a control action to the phone; false when the session cannot take it.
    std::function<bool(const RemoteAction&)> sendControl;
    // The session's route word for the statistics lines ("lan" or "relay").
    std::function<std::string()> route;

    // The newest session's media is connected: starts capture, input and clipboard for it.
    void begin();
    // One control action of the phone (already validated by the coordinator).
    void control(const RemoteAction& action);
    // The session ended: stops everything begun.
    void end();

    // The file channel's bytes and wake-ups (media engine thread).
    void fileBytes(const Bytes& message);
    void fileWake();

    // Tells the phone the capture scope and its epochs (the capture-health message).
    void sendCaptureHealth();
    bool running() const { return running_; }

private:
    void statistics();

    class Engine;

    Executor& main_;
    tools::EventPrinter& printer_;
    const Options options_;
    MemoryDefaults defaults_;
    std::shared_ptr<Engine> engine_;
    SerialQueue captureQueue_{"morlane.capture"};
    SerialQueue clipboardQueue_{"morlane.clipboard"};
    std::weak_ptr<PeerMedia> peer_;
    std::unique_ptr<RemoteCapture> capture_;
    std::unique_ptr<XInputSession> input_;
    std::shared_ptr<X11Clipboard> clipboard_;
    std::shared_ptr<HostClipboardService> clipboardService_;
    std::unique_ptr<FolderFileTransfer> files_;
    TimerHandle statisticsTimer_;
    std::int64_t feedbackAcks_ = 0;
    std::int64_t feedbackRefreshes_ = 0;
    std::int64_t inputPosted_ = 0;
    bool running_ = false;
};

// The input epoch and capture-scope epoch of the development host's one display scope.
inline constexpr std::uint64_t kDevelopmentInputEpoch = 1;
inline constexpr std::uint64_t kDevelopmentScopeEpoch = 1;

}  // namespace morlane::devtool
