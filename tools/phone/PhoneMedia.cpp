/*
 * Plays the phone's end of a media session: it answers the host's offer, receives video, and sends
 * heartbeats and a scripted list of actions, with events printed as JSON lines. The first offer
 * given to receive() makes the peer and wires its callbacks; after that the host's "capture"
 * packets drive the session, since they bring the epoch, set off the heartbeats and, once the
 * picture is clear, start the script and the file transfers. Decoded pictures and video feedback
 * arrive on the engine's threads and reach this object only as tasks posted to main through the
 * Shared block. Their tasks hold that block weakly, and close() empties its functions, so late
 * ones do nothing.
 */
#include "tools/phone/PhoneMedia.hpp"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <third_party/libyuv/include/libyuv/convert_argb.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Foundation/Clock.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Media/PeerMediaEngine.hpp"
#include "RemoteShared/Transfer/FolderFileTransfer.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Video/CodecProbe.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"

namespace morlane::phone {

namespace {

// The in-band tags remembered until their pictures come out.
constexpr std::size_t kRememberedTags = 256;

}  // namespace

// True for a text-focus question that doesn't yet name an interaction. scriptStep() holds such an
// action back until the computer has sent a token; heartbeats are exempt and never wait.
bool needsInputToken(const RemoteAction& action) {
    return action.textFocusProbe && action.action != "heartbeat" && !action.interaction;
}

// Writes a binary PPM: a text header, then three bytes for each pixel without padding. A picture
// of 2 by 1 has the header "P6", "2 1", "255" on three lines and 6 bytes of data. The caller must
// pass exactly width * height * 3 bytes, as the size is not checked against the header.
void writePortablePixmap(const std::filesystem::path& file, int width, int height, const std::vector<std::uint8_t>& rgb) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + file.string());
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                         std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
    // The file is closed even after a failed write, so the handle is not leaked. The result of
    // closing counts too, because buffered bytes may reach the disk only then.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) throw std::runtime_error("cannot write " + file.string());
}

// What the engine's threads share with the main thread: the tags read from access units by
// wire id, and whether the owner still listens.
struct PhoneMedia::Shared {
    // This and keepPixels are set in the constructor before the sink exists and don't change
    // afterwards, which is why other threads may read them without the lock.
    Executor* main = nullptr;
    bool keepPixels = false;
    Mutex tagsLock;
    std::map<std::uint32_t, std::optional<VideoFrameTag>> tags MORLANE_GUARDED_BY(tagsLock);
    std::function<void(PhoneFrame)> deliver;                          // main only
    std::function<void(const VideoFeedback&, std::uint64_t)> feedback;  // main only

    void remember(const std::optional<VideoFrameTag>& tag, std::uint32_t wire) MORLANE_EXCLUDES(tagsLock) {
        MutexLock hold(tagsLock);
        // The map is ordered by wire id, so the first entry has the lowest id, which is the oldest
        // picture as long as the ids grow. Without this bound, the tags of pictures that are never
        // decoded would pile up.
        if (tags.size() >= kRememberedTags) tags.erase(tags.begin());
        tags[wire] = tag;
    }
    // Hands a tag out once and forgets it. An empty result can mean that the id is unknown or that
    // the access unit was remembered as having no tag; the caller sees no difference.
    std::optional<VideoFrameTag> take(std::uint32_t wire) MORLANE_EXCLUDES(tagsLock) {
        MutexLock hold(tagsLock);
        const auto found = tags.find(wire);
        if (found == tags.end()) return std::nullopt;
        auto tag = std::move(found->second);
        tags.erase(found);
        return tag;
    }
};

// Receives the decoded pictures on the render thread and posts them to main.
class PhoneMedia::Sink final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    explicit Sink(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void OnFrame(const webrtc::VideoFrame& frame) override {
        // The lock keeps the block alive for the length of this call, even if the owner lets go of
        // it meanwhile.
        auto shared = shared_.lock();
        if (!shared) return;
        PhoneFrame picture;
        picture.width = frame.width();
        picture.height = frame.height();
        picture.wire = frame.timestamp();
        // The time is read here, before the colour conversion and the wait in main's queue, so
        // neither of them is counted in it.
        picture.decodedMs = std::chrono::duration<double, std::milli>(Clock::system().uptime()).count();
        picture.tag = shared->take(picture.wire);
        // The conversion costs time for each picture, so it is done only when files are to be
        // written.
        if (shared->keepPixels) {
            const auto i420 = frame.video_frame_buffer()->ToI420();
            if (i420) {
                // Each factor is widened before multiplying, so the product isn't formed in an
                // int. A picture of 640 by 360 needs 691200 bytes, and a row takes width * 3 of
                // them, as the stride passed below says.
                picture.rgb = std::make_shared<std::vector<std::uint8_t>>(
                    static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3);
                // The host encodes BT.709 video range; "RAW" is R, G, B in memory.
                libyuv::H420ToRAW(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                                  i420->StrideV(), picture.rgb->data(), picture.width * 3, picture.width, picture.height);
            }
        }
        // The task holds the block weakly, so a queue full of pictures doesn't keep it alive. It
        // is mutable because the picture is moved on to deliver and not copied.
        std::weak_ptr<Shared> weak = shared;
        shared->main->post([weak, picture = std::move(picture)]() mutable {
            auto alive = weak.lock();
            if (alive && alive->deliver) alive->deliver(std::move(picture));
        });
    }

private:
    std::weak_ptr<Shared> shared_;
};

// The transmitter is made from the member session_, as the parameter has been moved from by then.
// This needs session_ to be declared before transmitter_ in the class.
PhoneMedia::PhoneMedia(Executor& main, tools::EventPrinter& printer, Options options, std::string session)
    : main_(main), printer_(printer), options_(std::move(options)), session_(std::move(session)), transmitter_(session_) {
    shared_ = std::make_shared<Shared>();
    shared_->main = &main_;
    shared_->keepPixels = options_.out.has_value();
    // These two functions hold a plain this. That works because they are called on main only and
    // close(), which the destructor calls, clears them.
    shared_->deliver = [this](PhoneFrame frame) { picture(std::move(frame)); };
    shared_->feedback = [this](const VideoFeedback& message, std::uint64_t epoch) { feedback(message, epoch); };
    sink_ = std::make_unique<Sink>(shared_);
    // Any one of the three options is enough to make the transfer object. Without a folder of its
    // own it uses the system's temporary directory.
    if (options_.files || options_.send || options_.request) {
        files_ = std::make_unique<FolderFileTransfer>(false, main_, options_.files.value_or(std::filesystem::temp_directory_path()));
        // File control frames travel as ordinary "file" actions through send(), so they get an
        // epoch and a "sent" line like other actions; the result tells the transfer whether the
        // frame went out.
        files_->sendControl = [this](const FileFrame& frame) {
            RemoteAction action;
            action.action = "file";
            action.file = frame;
            return send(action);
        };
        files_->onFinish = [this](const FileTransferFinish& finish) {
            Json line = FolderFileTransfer::describe(finish);
            if (finish.direction == FileTransferDirection::incoming) {
                // The tally counts messages received on the file channel, so it is added to
                // incoming transfers only. The channel's callback writes it too, hence the lock.
                // It isn't reset here, so the numbers run on over several files.
                MutexLock lock(fileTally_->mutex);
                line["channel"] = {{"messages", fileTally_->messages},
                                   {"bytes", fileTally_->bytes},
                                   {"largest", fileTally_->largest},
                                   {"firstMs", fileTally_->firstMs},
                                   {"lastMs", fileTally_->lastMs}};
            }
            printer_.print("file", line);
        };
    }
    // The level 5.2 probe decides the H.264 entries the phone offers to decode; it runs while
    // the session is set up.
    CodecProbeEnvironment probe;
    probe.defaults = &defaults_;
    level52_ = std::make_unique<NativeCodecCapability>(probe.resolved());
    // Started here so that it can run during the signalling; build() waits for its result before
    // it makes the peer.
    level52_->warmUp();
}

PhoneMedia::~PhoneMedia() { close(); }

void PhoneMedia::build() {
    SessionMediaConfiguration configuration;
    configuration.isHost = false;
    configuration.fileChannel = true;
    configuration.hevc = true;  // the phone decodes HEVC with our decoder; the host decides whether to send it
    configuration.hevc444 = false;
    PeerMedia::Environment environment;
    environment.main = &main_;
    environment.defaults = &defaults_;
    environment.allowLoopback = options_.allowLoopback;
    // The result has to be there before the peer is made, because the capability handed over in
    // the next line decides what is offered. The wait holds up the calling thread if the first
    // offer comes quickly.
    level52_->waitForLevel52();
    environment.level52Capability = level52_.get();
    media_ = PeerMediaEngine(environment).make(configuration);
    if (!media_) throw std::runtime_error("the media peer could not be made");
    peer_ = media_->peer();

    std::weak_ptr<Shared> weak = shared_;
    // The tag is stored directly on the calling thread. If it were posted to main, the picture
    // could come out on the render thread and ask for its tag before the task had run.
    peer_->videoFeedback()->setTagObserver([weak](const std::optional<VideoFrameTag>& tag, std::uint32_t wire) {
        if (auto shared = weak.lock()) shared->remember(tag, wire);
    });
    peer_->videoFeedback()->setFeedback([weak](const VideoFeedback& feedback, std::uint64_t epoch) {
        auto shared = weak.lock();
        if (!shared) return;
        // Feedback has to be sent with the transmitter and peer that main uses, so it is posted.
        // The weak pointer is tried again inside the task, since the owner may have gone while it
        // was queued.
        shared->main->post([weak, feedback, epoch] {
            auto alive = weak.lock();
            if (alive && alive->feedback) alive->feedback(feedback, epoch);
        });
    });
    media_->onSignal = [this](const MediaSignal& signal) {
        if (onSignal) onSignal(signal);
    };
    media_->onState = [this](const std::string& word) { state(word); };
    media_->onControl = [this](const Bytes& bytes) { control(bytes); };
    if (files_) {
        media_->onFileMessage = [files = files_.get(), tally = fileTally_](const Bytes& bytes) {
            {
                // The block around the lock ends before the bytes are passed on. The completion
                // handler takes the same mutex, so a transfer that finished inside receiveBytes()
                // would otherwise wait for itself. Counting first also means that the last message
                // is in the totals of the finished file.
                const double now = Clock::system().uptimeSeconds() * 1000.0;
                MutexLock lock(tally->mutex);
                // The count is tested before it is raised, so only the very first message sets
                // firstMs.
                if (tally->messages++ == 0) tally->firstMs = now;
                tally->lastMs = now;
                tally->bytes += bytes.size();
                tally->largest = std::max(tally->largest, bytes.size());
            }
            files->receiveBytes(bytes);
        };
        media_->onFileBufferedAmountChange = [files = files_.get()] { files->wake(); };
        // Called once both file callbacks are in place, so no message can arrive for a transfer
        // that isn't wired.
        files_->begin(media_);
    }
    media_->onRemoteVideo = [this](rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
        // The track is kept so that close() can take the sink off it again; a track that arrives
        // after closing never gets the sink.
        if (closed_ || !track) return;
        track->AddOrUpdateSink(sink_.get(), rtc::VideoSinkWants());
        track_ = track;
    };
}

void PhoneMedia::receive(const MediaSignal& signal) {
    if (closed_) return;
    // Every offer as it came, for the tests that read the host's codec order.
    if (signal.kind == "offer" && signal.sdp) printer_.print("offer", {{"sdp", *signal.sdp}});
    // The peer is made on the first offer, and the same offer is then passed to it below with all
    // callbacks already set. Other signals before that are dropped; later ones, further offers
    // included, go to the existing peer.
    if (!peer_) {
        if (signal.kind != "offer") return;  // nothing to answer yet
        build();
    }
    peer_->receive(signal);
}

// Every word except "connected" is passed on as an end, so onEnded can be called more than once.
// The state is printed first, because the owner may close this object in that call.
void PhoneMedia::state(const std::string& word) {
    if (closed_) return;
    printer_.print("media", {{"state", word}});
    if (word == "connected") return;
    if (onEnded) onEnded(word);
}

void PhoneMedia::runScript() {
    // Each clear capture packet calls this, so the flag keeps the script from starting again.
    if (scriptSent_) return;
    scriptSent_ = true;
    scriptStep();
}

// Sends the script's actions in order up to the next pause, then waits it out on a timer.
void PhoneMedia::appendScript(ScriptStep step) {
    options_.script.push_back(std::move(step));
    // A script that has run out is set going again by the new step. Before runScript() the step is
    // only queued, and during a pause it is left to the pending timer, since a direct call would
    // cut the pause short.
    if (scriptSent_ && !scriptWaiting_) scriptStep();
}

void PhoneMedia::scriptStep() {
    scriptWaiting_ = false;
    while (!closed_ && scriptNext_ < options_.script.size()) {
        // The index has already moved on here, so each branch that must try the same step again
        // takes it back by one first.
        const ScriptStep& step = options_.script[scriptNext_++];
        // Stopping cancels the pending beat. Starting again beats at once, but only if beats are
        // configured and a capture packet had begun them; otherwise control() begins them later.
        if (step.heartbeats) {
            heartbeatsStopped_ = !*step.heartbeats;
            printer_.print("heartbeats", {{"running", *step.heartbeats}, {"atMs", Clock::system().uptimeSeconds() * 1000.0}});
            if (heartbeatsStopped_) {
                heartbeatTimer_.cancel();
            } else if (options_.heartbeatMs && heartbeating_) {
                // Without the cancel, a "start" step during running beats would leave two chains
                // of timers, each renewing itself.
                heartbeatTimer_.cancel();
                heartbeat();
            }
            continue;
        }
        if (step.file) {
            fileStep(step.file->first, step.file->second);
            continue;
        }
        if (step.action) {
            RemoteAction action = *step.action;
            if (options_.nativeInput && !interaction_ && needsInputToken(action)) {
                // A text-focus question without the computer's token would be refused: wait for it.
                --scriptNext_;
                scriptTimer_ = main_.postAfter(std::chrono::milliseconds(20), [this] { scriptStep(); });
                return;
            }
            // Native input names the computer's newest token; a release needs none.
            if (options_.nativeInput && interaction_ && !action.interaction && action.action != "release" &&
                action.action != "heartbeat") {
                // The stamp goes on a copy of the step, so a retried action gets whatever token is
                // newest by then. An action that names its own interaction in the script keeps it.
                NativeInteraction stamp;
                stamp.token = interaction_->token;
                // Button actions count as a single click; a "move" gets the token alone.
                if (action.action == "click" || action.action == "right" || action.action == "middle" ||
                    action.action == "auxClick") {
                    stamp.clickCount = 1;
                }
                action.interaction = stamp;
            }
            // The condition covers both names, so only actions other than heartbeats take the
            // causal path, and only when that option is on; the negation applies to the result of
            // whichever call was made.
            if (!(options_.causal && action.action != "heartbeat" ? sendCausal(action) : send(action))) {
                // The control channel is backlogged (or not open yet), or the causal context is
                // not there yet or has too many steps in flight: try the line again shortly.
                --scriptNext_;
                scriptWaiting_ = true;
                scriptTimer_ = main_.postAfter(std::chrono::milliseconds(20), [this] { scriptStep(); });
                return;
            }
            continue;
        }
        // A step with no heartbeats, file or action is a pause. The fraction of a second is kept:
        // 0.25 becomes 250000000 ns.
        const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(step.waitSeconds));
        scriptWaiting_ = true;
        scriptTimer_ = main_.postAfter(delay, [this] { scriptStep(); });  // close() cancels it
        return;
    }
}

// The phone's screen as the heartbeat reports it: a tall phone whose long edge is larger than
// the test desktops, so the computer's picture is never scaled down for it.
constexpr PixelSize kPhoneScreen{1179, 2556};

// Each beat arms the timer for the next before it sends, so a refused send doesn't end the chain;
// being closed or stopped does. Callers must make sure that heartbeatMs is set, as it is read
// unchecked.
void PhoneMedia::heartbeat() {
    if (closed_ || heartbeatsStopped_) return;
    // close() cancels it.
    heartbeatTimer_ = main_.postAfter(std::chrono::milliseconds(*options_.heartbeatMs), [this] { heartbeat(); });
    RemoteAction beat;
    beat.action = "heartbeat";
    beat.epoch = geometryEpoch_;
    // Only the phone's time is filled in. The computer adds its two stamps to the echo, and
    // control() works out the round trip from the first value.
    beat.clock = ClockProbe{Clock::system().uptimeSeconds() * 1000.0, std::nullopt, std::nullopt};
    beat.screenPixels = kPhoneScreen;
    send(beat);
}

// Called for each clear capture packet but acts once. Only a refusal is printed here; a transfer
// that was accepted is reported when it finishes.
void PhoneMedia::startFiles() {
    if (!files_ || filesStarted_) return;
    filesStarted_ = true;
    auto report = [this](const char* what, const FileTransferEngine::SendResult& result) {
        if (const auto* refused = std::get_if<FileTransferStatus>(&result)) {
            printer_.print("file", {{"direction", what}, {"status", std::string(rawValue(*refused))}});
        }
    };
    if (options_.send) report("outgoing", files_->send(*options_.send));
    if (options_.request) report("request", files_->request());
}

// 32 lowercase hexadecimal digits, as causal input's nonces and anchors are.
static std::string newCausalID();

// A scripted file step; its refusal, and a link's answer, are printed as "file" lines.
void PhoneMedia::fileStep(const std::string& kind, const std::string& value) {
    if (!files_) {
        printer_.print("scriptError", {{"problem", kind + " needs --files"}});
        return;
    }
    auto report = [this](const char* what, const FileTransferEngine::SendResult& result) {
        if (const auto* refused = std::get_if<FileTransferStatus>(&result)) {
            printer_.print("file", {{"direction", what}, {"status", std::string(rawValue(*refused))}});
        }
    };
    if (kind == "sendFile") return report("outgoing", files_->send(value));
    if (kind == "requestFile") return report("request", files_->request());
    // Any kind other than the two above is sent as a link, with value as its address.
    FileFrame link;
    link.op = "link";
    link.transfer = newCausalID();
    link.url = value;
    // The id is kept so that control() can tell the answer to a link from the result of a file
    // transfer, which belongs to files_.
    links_.insert(link.transfer);
    RemoteAction action;
    action.action = "file";
    action.file = link;
    if (!send(action)) printer_.print("file", {{"direction", "link"}, {"status", "unsent"}});
}

static std::string newCausalID() {
    // The usual form has 36 characters; taking out the 4 hyphens leaves the 32 digits.
    std::string text = Uuid::random().lowercaseString();
    std::erase(text, '-');
    return text;
}

// Moves are not sent on their own: they are numbered and collected, and the next other action
// carries them. After two moves, a click goes out with segments 1 and 2 and applied 2, so the
// computer can bring the pointer to the right place before it clicks. The segments stay in the
// list until an "ack" removes them.
bool PhoneMedia::sendCausal(const RemoteAction& scripted) {
    if (!causalContext_) return false;  // the computer has not accepted the offer yet
    const InputCausalEnvelope& context = *causalContext_;
    RemoteAction action = scripted;
    // The epoch is that of the accepted context and not the newest geometry epoch, since the
    // envelope below must name the same one as the action.
    action.epoch = context.epoch;
    // Every step not yet acknowledged rides on each barrier; the computer skips what it applied.
    if (motion_.size() == InputCausalEnvelope::maxSegments) return false;
    if (action.action == "move" || action.action == "moveTo") {
        motion_.push_back({++motionOrdinal_, action});
        // True means that the step is taken care of, although nothing has been sent yet; the
        // script then goes on to the next line.
        return true;
    }
    InputCausalEnvelope barrier;
    barrier.kind = "barrier";
    barrier.nonce = context.nonce;
    barrier.anchor = context.anchor;
    barrier.epoch = context.epoch;
    barrier.applied = motionOrdinal_;
    barrier.segments = motion_;
    return send(action, barrier);
}

void PhoneMedia::causalEnvelope(const InputCausalEnvelope& envelope) {
    printer_.print("causal", {{"kind", envelope.kind}, {"epoch", envelope.epoch}, {"applied", envelope.applied}});
    // The envelope is printed before this test, so foreign ones can be seen in the output but
    // change nothing. The nonce is empty until our offer has gone out.
    if (causalNonce_.empty() || envelope.nonce != causalNonce_) return;
    if (envelope.kind == "accept" || envelope.kind == "anchor") {
        // A new anchor starts the steps over; motion not yet applied is dropped.
        causalContext_ = envelope;
        // Numbering begins again at 1 for the new anchor. That is why the branch below compares
        // the anchor and the epoch: an old "ack" would otherwise remove new steps with the same
        // numbers.
        motion_.clear();
        motionOrdinal_ = 0;
    } else if (envelope.kind == "ack" && causalContext_ && envelope.anchor == causalContext_->anchor &&
               envelope.epoch == causalContext_->epoch) {
        // With steps 1, 2 and 3 waiting, an "ack" with applied 2 leaves only step 3.
        std::erase_if(motion_, [&](const InputMotionSegment& s) { return s.ordinal <= envelope.applied; });
    }
}

// The one way out for control packets. It returns false before the peer exists, after closing, and
// when the peer doesn't take the packet, and callers use that to try again or to report.
bool PhoneMedia::send(RemoteAction action, std::optional<InputCausalEnvelope> input) {
    if (closed_ || !peer_) return false;
    // Epoch 0 stands for "not given" and becomes the newest one the host has named; an action with
    // its own epoch keeps it.
    if (action.epoch == 0) action.epoch = geometryEpoch_;
    const std::string bytes = encodeControlPacketForSending(transmitter_.next(action, std::move(input)));
    const bool ok = peer_->sendControl(asBytes(bytes));
    // Heartbeats are left out, as they would drown the other lines.
    if (action.action != "heartbeat") {
        printer_.print("sent", {{"action", action.action},
                                {"ok", ok},
                                {"epoch", action.epoch},
                                {"sentMs", Clock::system().uptimeSeconds() * 1000.0}});
    }
    return ok;
}

// Handles each packet from the computer: envelope first, then the session's state, then the
// printing, and the start of heartbeats and script last, so that what those send already uses the
// new epoch and token.
void PhoneMedia::control(const Bytes& bytes) {
    if (closed_) return;
    ControlPacket packet;
    // A packet that can't be decoded or fails validation is printed as refused and dropped whole,
    // with no state changed.
    try {
        packet = ControlPacket::decode(toString(bytes));
        packet.action.validate();
    } catch (const std::exception& error) {
        printer_.print("control", {{"refused", error.what()}});
        return;
    }
    const RemoteAction& action = packet.action;
    if (packet.input) causalEnvelope(*packet.input);
    // The offer is made once, on the first capture packet with a real epoch. Epoch 0 has to be
    // left out because send() would replace it, and the carrier and the offer would then differ.
    if (action.action == "capture" && options_.causal && causalNonce_.empty() && action.epoch != 0) {
        // The offer rides on a heartbeat of the computer's input epoch.
        InputCausalEnvelope offer;
        offer.kind = "offer";
        offer.nonce = newCausalID();
        offer.anchor = newCausalID();
        offer.epoch = action.epoch;
        RemoteAction carrier;
        carrier.action = "heartbeat";
        carrier.epoch = action.epoch;
        // The nonce is kept only if the offer went out, so after a failure the next capture packet
        // tries again with a new one.
        if (send(carrier, offer)) causalNonce_ = offer.nonce;
    }
    if (action.action == "capture") {
        // The host's capture health: its input epoch and capture scope are the epochs the
        // frame tags carry; acknowledge long-term references and follow exact timing.
        geometryEpoch_ = action.epoch;
        const std::uint64_t scope = action.captureScope ? action.captureScope->epoch : 0;
        if (peer_) peer_->videoFeedback()->configure(true, true, false, true, geometryEpoch_, scope);
        // A capture packet without an interaction leaves the last token in use.
        if (action.interaction) interaction_ = action.interaction;
    }
    if (action.action == "clipboard" && action.clipboard) {
        clipboard(*action.clipboard);
        return;
    }
    if (action.action == "file" && action.file) {
        const FileFrame& frame = *action.file;
        // The erase is both the test and the removal, so a link's result is claimed once; results
        // for other ids go on to the file transfer.
        if (frame.op == "result" && links_.erase(frame.transfer) > 0) {
            Json line{{"direction", "link"}, {"transfer", frame.transfer}, {"status", frame.status.value_or("")}};
            if (frame.reason) line["reason"] = *frame.reason;
            printer_.print("file", line);
            return;
        }
        if (files_) files_->receiveFrame(frame);
        return;
    }
    const double receivedMs = Clock::system().uptimeSeconds() * 1000.0;
    // Both host stamps must be present, which sets an echo apart from other heartbeats. Sent at
    // 1000 and received at 1042, the round trip is 42 ms; both times come from the phone's clock,
    // so the two clocks needn't agree. The return keeps echoes out of the "control" lines.
    if (action.action == "heartbeat" && action.clock && action.clock->hostReceivedMs && action.clock->hostSentMs) {
        // The echo of one of our clock probes: the round trip by the phone's clock, and the
        // computer's stamps as they came.
        printer_.print("echo", {{"phoneMs", action.clock->phoneMs},
                                {"hostReceivedMs", *action.clock->hostReceivedMs},
                                {"hostSentMs", *action.clock->hostSentMs},
                                {"roundTripMs", receivedMs - action.clock->phoneMs}});
        return;
    }
    printer_.print("control", {{"action", action.toJson()}, {"receivedMs", receivedMs}});
    // The answers to the phone's requests, each on a line of its own.
    if (action.action == "heartbeat" && action.pointerProbe) {
        printer_.print("probe", {{"id", *action.pointerProbe},
                                 {"location", action.pointerLocation ? action.pointerLocation->toJson() : Json(nullptr)},
                                 {"receivedMs", receivedMs}});
    }
    if (action.action == "wakeReply" && action.wakeReply) {
        Json reply = action.wakeReply->toJson();
        // The epoch belongs to the packet, so it is added to the reply's own fields.
        reply["epoch"] = action.epoch;
        printer_.print("wakeReply", reply);
    }
    if (action.textFocusProbe && action.textFocusEditable) {
        printer_.print("textFocus", {{"probe", *action.textFocusProbe},
                                     {"editable", *action.textFocusEditable},
                                     {"secure", action.textFocusSecure.value_or(false)},
                                     {"rect", action.textFocusRect ? action.textFocusRect->toJson() : Json(nullptr)}});
    }
    if (action.action == "displays" && action.displays) {
        Json list = Json::array();
        for (const auto& descriptor : *action.displays) list.push_back(descriptor.toJson());
        printer_.print("displays", {{"displays", list},
                                    {"display", action.display ? Json(*action.display) : Json(nullptr)},
                                    {"scaleError", action.scaleError ? Json(*action.scaleError) : Json(nullptr)},
                                    {"scaleRequestID", action.scaleRequestID ? Json(*action.scaleRequestID) : Json(nullptr)}});
    }
    // The first capture packet begins the beats, after geometryEpoch_ has been set above, so even
    // the first beat carries the host's epoch. The flag stays set, and the timer chain does the
    // rest.
    if (action.action == "capture" && options_.heartbeatMs && !heartbeating_) {
        heartbeating_ = true;
        heartbeat();
    }
    // The script's input belongs to the host's input epoch, which its capture health names;
    // the host takes input once it reports a clear picture (x 1).
    if (action.action == "capture" && action.x >= 1.0) {
        // Both calls do their work once, so the many clear capture packets of a session are
        // harmless here.
        runScript();
        startFiles();
    }
}

void PhoneMedia::clipboard(const ClipboardFrame& frame) {
    if (frame.op == "result") {
        printer_.print("clipboard", {{"transfer", frame.transfer}, {"status", frame.status.value_or("")}});
        return;
    }
    if (frame.op != "data") return;
    // Data frames are gathered until the text is whole. The outcome may be neither of the two
    // cases below, and then nothing is printed.
    const auto outcome = clipboardIn_.accept(frame, Clock::system().uptimeSeconds());
    if (const auto* done = std::get_if<ClipboardAssembler::Complete>(&outcome)) {
        printer_.print("clipboard", {{"transfer", done->transfer}, {"text", done->payload.text},
                                     {"automatic", frame.automatic.value_or(false)}});
    } else if (const auto* failed = std::get_if<ClipboardAssembler::Failed>(&outcome)) {
        printer_.print("clipboard", {{"transfer", failed->transfer}, {"status", "failed"}});
    }
}

// Sends the receiver's feedback on a heartbeat with the epoch it was made for, which may no longer
// be the newest. The line is printed only if the packet was taken.
void PhoneMedia::feedback(const VideoFeedback& message, std::uint64_t epoch) {
    if (closed_) return;
    RemoteAction heartbeat;
    heartbeat.action = "heartbeat";
    heartbeat.epoch = epoch;
    heartbeat.videoFeedback = message;
    if (send(heartbeat)) {
        const Json sent = message.toJson();
        printer_.print("feedback", {{"operation", sent.at("operation")}, {"nonce", message.nonce}});
    }
}

void PhoneMedia::picture(PhoneFrame frame) {
    if (closed_) return;
    frames_ += 1;
    Json line{{"index", frames_}, {"width", frame.width}, {"height", frame.height}, {"rtp", frame.wire},
              {"decodedMs", frame.decodedMs}};
    line["tag"] = frame.tag ? frame.tag->toJson() : Json(nullptr);
    if (options_.out && frame.rgb) {
        // The buffer has room for the longest number: 6 characters before it, up to 20 for the
        // value with its sign, 4 after it and the closing null make 31. Picture 42 is written as
        // frame-000042.ppm.
        char name[32];
        std::snprintf(name, sizeof name, "frame-%06lld.ppm", static_cast<long long>(frames_));
        const auto file = *options_.out / name;
        // A file that can't be written is noted in the frame's line, and the session goes on.
        try {
            writePortablePixmap(file, frame.width, frame.height, *frame.rgb);
            line["file"] = file.string();
        } catch (const std::exception& error) {
            line["error"] = error.what();
        }
    }
    printFrameTrace(printer_);
    printer_.print("frame", line);
    // Called last, so the file and the line are there when the owner hears of the picture, and it
    // may close the session from this call.
    if (onFrame) onFrame(frames_);
}

void PhoneMedia::close() {
    if (closed_) return;
    // Set before anything is taken down, so that callbacks caused by the steps below return at
    // once. It also makes a second call, such as the destructor's, do nothing.
    closed_ = true;
    scriptTimer_.cancel();
    heartbeatTimer_.cancel();
    // Pictures and feedback already queued on main find no function to call and are dropped.
    shared_->deliver = nullptr;
    shared_->feedback = nullptr;
    // The track holds a plain pointer to the sink, so it has to let go of it before the sink is
    // destroyed with this object.
    if (track_) track_->RemoveSink(sink_.get());
    track_ = nullptr;
    // The transfer was begun on media_, so it is ended while that still exists and is open.
    if (files_) files_->end();
    if (media_) media_->close();
    else if (peer_) peer_->close();
}

}  // namespace morlane::phone
