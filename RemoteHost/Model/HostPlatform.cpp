// The media engine first: its signal headers must come before the X11 ones.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include "RemoteHost/Model/HostPlatform.hpp"

#include "Foundation/JsonDefaults.hpp"
#include "Platform/Session/LinuxDesktopEvents.hpp"
#include "Platform/Session/LinuxPermissionProbes.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "Platform/Pasteboard/X11Clipboard.hpp"
#include "Foundation/Clock.hpp"
#include "RemoteHost/Input/DoubleClickInterval.hpp"
#include "RemoteHost/Input/X11InputSession.hpp"
#include "RemoteHost/Capture/SystemAudioStream.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"
#include "RemoteShared/Media/SystemAudioPeer.hpp"

namespace morlane {

std::shared_ptr<DesktopEvents> makeDesktopEvents(const std::string& display) {
    LinuxDesktopEventsOptions options;
    options.display = display;
    return std::make_shared<LinuxDesktopEvents>(options);
}

std::shared_ptr<PermissionProbes> makePermissionProbes(const std::string& display) {
    return std::make_shared<LinuxPermissionProbes>(PermissionChecks::live(display));
}

std::unique_ptr<Defaults> makeSettingsStore(const std::filesystem::path& path) { return std::make_unique<JsonDefaults>(path); }

namespace {

// The picker's answer is fixed: the file offered.
class FixedFilePicker final : public HostFilePicker {
public:
    FixedFilePicker(Executor& main, std::optional<std::filesystem::path> file) : main_(main), file_(std::move(file)) {}
    // The answer is posted, not given inside this call. The task carries its own copies of the
    // flag and the file, so it does not need the picker to exist when it runs.
    void present(Completion completion) override {
        auto alive = alive_;
        main_.post([alive, completion = std::move(completion), file = file_] {
            if (*alive) completion(file);
        });
    }
    // Nothing sets the flag back to true, so a cancelled picker also stays silent if it is
    // presented again.
    void cancel() override { *alive_ = false; }

private:
    Executor& main_;
    std::optional<std::filesystem::path> file_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The default PulseAudio sink's monitor sent on a session's system-audio track. Main thread.
class PeerSystemAudio final : public HostSystemAudio {
public:
    // peer_ is weak so that this member does not keep the session's media alive; once the peer is
    // gone, start() and stop() leave out the track switch.
    explicit PeerSystemAudio(std::shared_ptr<PeerMedia> peer) : peer_(peer), stream_(systemAudioPeer(peer)) {}
    ~PeerSystemAudio() override { stop(); }

    std::optional<std::string> start() override {
        if (auto peer = peer_.lock()) peer->setSystemAudioEnabled(true);
        // Set before the stream starts and whatever it returns, so that stop() also undoes a start
        // that failed and the track does not stay enabled.
        running_ = true;
        return stream_.start();
    }
    void stop() override {
        // Makes a second stop harmless, which the destructor relies on after an explicit stop().
        // The steps below run in the reverse order of start().
        if (!running_) return;
        running_ = false;
        stream_.stop();
        if (auto peer = peer_.lock()) peer->setSystemAudioEnabled(false);
    }

private:
    std::weak_ptr<PeerMedia> peer_;
    SystemAudioStream stream_;
    bool running_ = false;
};

}  // namespace

// Fills in a set of factories; the capture, input, clipboard and transfer objects are made when
// their factory is called. The executors are captured by reference or pointer, so they must
// outlive the returned platform.
HostSessionPlatform makeSessionPlatform(const std::string& display, Executor& main, HostSessionQueues queues,
                                        std::optional<std::filesystem::path> files,
                                        std::optional<std::filesystem::path> offer,
                                        std::shared_ptr<OwnPostLedger> ledger, HostTransferDesk desk) {
    HostSessionPlatform platform;
    // HostSessionQueues holds references, so this is the address of the caller's executor and not
    // of the local copy, and it stays valid after the return.
    platform.captureQueue = &queues.capture;
    platform.content = [display] { return x11ShareableContent(display); };
    platform.makeStream = [display](const CaptureSource& source) {
        return std::make_unique<X11CaptureStream>(display, source);
    };
    platform.openInput = [display, &main, ledger](std::string& error) -> std::unique_ptr<HostPhoneInput> {
        return X11InputSession::open(display, 0, main, error, ledger);
    };
    platform.doubleClickInterval = [] { return desktopDoubleClickInterval(); };
    platform.clipboard = [display, &main, queue = &queues.clipboard]() -> std::shared_ptr<HostClipboardService> {
        auto clipboard = std::make_shared<X11Clipboard>(display);
        // Null tells the caller that this display has no clipboard service to offer.
        if (!clipboard->available()) return nullptr;
        return HostClipboardService::make(main, *queue, std::make_shared<SystemHostPasteboard>(clipboard));
    };
    platform.files = [&main, queues, files, offer, display, desk] {
        HostFileTransferService::Parts parts;
        // With no folder given, `destination` is left as Parts sets it.
        if (files) parts.destination = [files] { return files; };
        // A fixed offer wins over the desk's picker, so the owner is not asked even when `desk`
        // has one.
        if (offer) {
            parts.makePicker = [&main, offer] { return std::make_unique<FixedFilePicker>(main, offer); };
        } else {
            parts.makePicker = desk.makePicker;
        }
        parts.linkOffer = desk.linkOffer;
        parts.notifier = desk.notifier;
        parts.io = FileTransferIO::make(queues.fileBytes, [] { return Clock::system().uptimeSeconds(); });
        auto clipboard = std::make_shared<X11Clipboard>(display);
        // Unlike the clipboard factory above, a display without a clipboard does not stop this
        // one: the service is made with no pasteboard set.
        if (clipboard->available()) parts.pasteboard = std::make_shared<SystemHostPasteboard>(clipboard);
        return HostFileTransferService::make(main, queues.files, std::move(parts));
    };
    platform.systemAudio = [](const std::shared_ptr<SessionMedia>& media) -> std::unique_ptr<HostSystemAudio> {
        const auto session = std::dynamic_pointer_cast<PeerSessionMedia>(media);
        // Only PeerSessionMedia can supply a peer. A null `media`, another kind of media or a
        // session without a peer ends in null, meaning no system audio.
        const auto peer = session ? session->peer() : nullptr;
        if (!peer) return nullptr;
        return std::make_unique<PeerSystemAudio>(peer);
    };
    return platform;
}

}  // namespace morlane
