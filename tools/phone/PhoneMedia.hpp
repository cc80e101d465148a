#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <api/media_stream_interface.h>
#include <api/scoped_refptr.h>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "RemoteShared/Protocol/ControlTransmitter.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/ClipboardAssembler.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Video/VideoFrameTag.hpp"
#include "tools/JsonLines.hpp"

namespace morlane {
class FolderFileTransfer;
class NativeCodecCapability;
class PeerMedia;
class PeerSessionMedia;
}

namespace morlane::phone {

// One decoded picture as the phone saw it.
struct PhoneFrame {
    int width = 0;
    int height = 0;
    std::uint32_t wire = 0;  // RTP timestamp
    double decodedMs = 0;    // uptime milliseconds when the picture came out
    std::optional<VideoFrameTag> tag;
    std::shared_ptr<std::vector<std::uint8_t>> rgb;  // width·height·3 bytes when kept
};

// Writes a picture as a binary PPM (P6). Throws std::runtime_error when the file cannot be written.
void writePortablePixmap(const std::filesystem::path& file, int width, int height, const std::vector<std::uint8_t>& rgb);

// A scripted action that asks about text focus (an input action with a textFocusProbe) and so
// must carry the computer's input token.
bool needsInputToken(const RemoteAction& action);

// The phone's answering media peer for one session: the session's peer connection in the viewer
// role (the library's H.264 decoder, our HEVC decoder), one JSON line per decoded picture with
// its in-band tag and timing, pictures written to a folder on request, the control channel
// (scripted actions out, the host's messages in) and the video feedback sent back.
//
// Threads: lives on the main executor; pictures arrive on the media engine's render thread and
// in-band tags and feedback on its decoder thread — each is posted to main. Only tagsLock_ is
// taken off main, and nothing is called while it is held.
class PhoneMedia {
public:
    // One line of a script: a control action to send, or a pause before the next line.
    struct ScriptStep {
        std::optional<RemoteAction> action;
        double waitSeconds = 0;
        // Stops (false) or restarts (true) the regular heartbeats instead.
        std::optional<bool> heartbeats;
        // A file step instead: "sendFile" (a path), "requestFile" or "sendLink" (an address).
        std::optional<std::pair<std::string, std::string>> file;
    };

    struct Options {
        std::optional<std::filesystem::path> out;
        std::vector<ScriptStep> script;
        // Regular heartbeats, each with a clock probe and the phone's screen size, from the
        // first capture-health message on.
        std::optional<int> heartbeatMs;
        bool allowLoopback = false;
        // Files: the folder for what the computer sends, a file to send, and whether to ask
        // the computer for one (all once the session's capture health arrives).
        std::optional<std::filesystem::path> files;
        std::optional<std::filesystem::path> send;
        bool request = false;
        // Scripted input carries the newest capability token the computer offered.
        bool nativeInput = false;
        // Offers causal input once the capture health names an epoch; scripted input waits for
        // the computer's context, moves become its motion steps and every other input action
        // goes inside a barrier envelope that carries the steps not yet sent.
        bool causal = false;
    };

    PhoneMedia(Executor& main, tools::EventPrinter& printer, Options options, std::string session);
    ~PhoneMedia();
    PhoneMedia(const PhoneMedia&) = delete;
    PhoneMedia& operator=(const PhoneMedia&) = delete;

    // The phone's signals for the host (sealed and sent by the owner).
    std::function<void(const MediaSignal&)> onSignal;
    // After each printed picture, with the count so far.
    std::function<void(std::int64_t)> onFrame;
    // The media session failed or closed ("failed", "closed", "disconnected").
    std::function<void(const std::string&)> onEnded;

    // One signalling payload of the host; the first offer builds the peer.
    void receive(const MediaSignal& signal);
    // Sends one control action now; false when the control channel cannot take it.
    bool send(RemoteAction action, std::optional<InputCausalEnvelope> input = std::nullopt);
    // One more script line (a script read as it comes); run in turn once the script has started.
    void appendScript(ScriptStep step);
    void close();

private:
    class Sink;
    struct Shared;

    void build();
    void state(const std::string& word);
    void control(const Bytes& bytes);
    void picture(PhoneFrame frame);
    void feedback(const VideoFeedback& feedback, std::uint64_t epoch);
    void clipboard(const ClipboardFrame& frame);
    void runScript();
    void scriptStep();
    void heartbeat();
    void startFiles();
    void fileStep(const std::string& kind, const std::string& value);
    void causalEnvelope(const InputCausalEnvelope& envelope);
    // The scripted action sent the causal way; false to try it again shortly.
    bool sendCausal(const RemoteAction& action);

    Executor& main_;
    tools::EventPrinter& printer_;
    Options options_;
    std::string session_;
    MemoryDefaults defaults_;
    std::unique_ptr<NativeCodecCapability> level52_;
    std::shared_ptr<PeerMedia> peer_;
    std::shared_ptr<PeerSessionMedia> media_;
    std::unique_ptr<FolderFileTransfer> files_;
    // The file channel's messages as they arrive, on the media engine's thread: how many, the
    // largest, and when the first and the last came (ms, monotonic). A received file's line
    // gives them, so a run can tell the chunks and the pace the sender used.
    struct FileChannelTally {
        Mutex mutex;
        std::uint64_t messages MORLANE_GUARDED_BY(mutex) = 0;
        std::uint64_t bytes MORLANE_GUARDED_BY(mutex) = 0;
        std::size_t largest MORLANE_GUARDED_BY(mutex) = 0;
        double firstMs MORLANE_GUARDED_BY(mutex) = 0;
        double lastMs MORLANE_GUARDED_BY(mutex) = 0;
    };
    std::shared_ptr<FileChannelTally> fileTally_ = std::make_shared<FileChannelTally>();
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Sink> sink_;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;
    ControlTransmitter transmitter_;
    ClipboardAssembler clipboardIn_;
    std::uint64_t geometryEpoch_ = 0;
    std::optional<NativeInteraction> interaction_;  // the computer's newest offer
    std::string causalNonce_;                        // set once the offer went out
    std::optional<InputCausalEnvelope> causalContext_;  // the computer's accept or newest anchor
    std::vector<InputMotionSegment> motion_;         // steps not yet carried by a barrier
    std::uint64_t motionOrdinal_ = 0;                // the newest step's ordinal in the context
    std::int64_t frames_ = 0;
    bool scriptSent_ = false;
    std::size_t scriptNext_ = 0;
    TimerHandle scriptTimer_;
    bool scriptWaiting_ = false;  // a pause or a retry is pending
    TimerHandle heartbeatTimer_;
    bool heartbeating_ = false;
    bool heartbeatsStopped_ = false;  // by the script
    bool filesStarted_ = false;
    std::set<std::string> links_;  // transfer ids of the links sent, whose results are printed
    bool closed_ = false;
};

}  // namespace morlane::phone
