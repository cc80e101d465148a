/*
 * Runs one browser's capture and input from authentication to the end of the link. wire routes
 * link and capture events here: begin opens the gate, installs the frame step and starts capture;
 * receive passes each packet through the gate to the input driver; tick expires held input and
 * repeats the status. endMedia undoes all this and also runs at the start of begin. generation_
 * rises at each begin and end, so a start that finishes late can tell it is no longer wanted.
 */
#include "RemoteHost/Browser/BrowserMediaSession.hpp"

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {
namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr int kReleaseAttempts = 8;
constexpr std::size_t kTextKeyLimit = 32;

}  // namespace

// wire needs weak_from_this, which works only once a shared_ptr owns the object, so it cannot run
// in the constructor.
std::shared_ptr<BrowserMediaSession> BrowserMediaSession::make(std::shared_ptr<BrowserLink> link,
                                                               std::unique_ptr<BrowserCapture> capture,
                                                               Environment environment) {
    std::shared_ptr<BrowserMediaSession> session(
        new BrowserMediaSession(std::move(link), std::move(capture), std::move(environment)));
    session->wire();
    return session;
}

BrowserMediaSession::BrowserMediaSession(std::shared_ptr<BrowserLink> link, std::unique_ptr<BrowserCapture> capture,
                                         Environment environment)
    : link_(std::move(link)),
      capture_(std::move(capture)),
      main_(environment.main),
      clock_(environment.clock != nullptr ? environment.clock : &Clock::system()),
      canPostEventsQuery_(std::move(environment.canPostEvents)),
      input_(std::move(environment.sink), [this] { return canPostEvents_; }, std::move(environment.input)) {
    canPostEvents_ = canPostEventsQuery_();
}

BrowserMediaSession::~BrowserMediaSession() {
    if (timer_) timer_->stop();
    if (peer_ && peer_->setFrameTransform) peer_->setFrameTransform(nullptr);
}

void BrowserMediaSession::wire() {
    std::weak_ptr<BrowserMediaSession> weak = weak_from_this();
    link_->onAuthenticated = [weak](const std::shared_ptr<BrowserPeerHandle>& peer, const std::string& mode) {
        if (auto self = weak.lock()) self->begin(peer, mode);
    };
    link_->onEnded = [weak] {
        if (auto self = weak.lock()) self->endMedia();
    };
    link_->onControl = [weak](const std::string& packet) {
        if (auto self = weak.lock()) self->receive(packet);
    };
    capture_->onHealth = [weak](bool healthy) {
        auto self = weak.lock();
        if (!self) return;
        // Tokens of frames from before the interruption must no longer admit input, and held input
        // is let go.
        if (!healthy) {
            self->gate_->clearFrames();
            self->release();
        }
        self->healthy_ = healthy;
        self->publishStatus();
    };
    capture_->onFailure = [weak](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->endMedia();
        self->link_->stop();
        self->allowControl = false;
        self->setNotice(captureStoppedNotice);
    };
}

void BrowserMediaSession::setNotice(std::string text) {
    if (text == notice_) return;
    notice_ = std::move(text);
    if (changed) changed();
}

bool BrowserMediaSession::control() const {
    return link_->mode() == "interactive" && allowControl && canPostEvents_;
}

void BrowserMediaSession::begin(const std::shared_ptr<BrowserPeerHandle>& peer, const std::string&) {
    if (!canAcquire() || !display || !peer) {
        endMedia();
        link_->stop();
        allowControl = false;
        return;
    }
    // Must precede gate_->begin, since it closes the gate. It also raises generation_: from 5,
    // endMedia gives 6 and this run gets 7.
    endMedia();
    const std::uint64_t generation = ++generation_;
    gate_->begin(link_->sessionID(), revision_);

    // The frame step: one marker per run, on the capture path under the peer's capture lock.
    auto marker = std::make_shared<BrowserFrameMarker>();
    peer_ = peer;
    if (peer_->setFrameTransform) {
        // Captures the marker, the gate and the clock but never the session, because it runs on
        // the capture path.
        peer_->setFrameTransform([marker, gate = gate_, clock = clock_](std::shared_ptr<const PixelBuffer> pixels,
                                                                         std::int64_t) -> std::shared_ptr<const PixelBuffer> {
            try {
                auto marked = marker->mark(*pixels);
                gate->record(marked.token, clock->uptimeSeconds());
                return marked.buffer;
            } catch (const RemoteError&) {
                return nullptr;
            }
        });
    }

    InputCaptureTarget target;
    // 3840 pixels at scale 2 give a width of 1920; a scale of zero or less counts as 1, which
    // avoids dividing by zero.
    const double scale = display->pointPixelScale > 0 ? display->pointPixelScale : 1;
    target.displayFrame = Rect(display->x, display->y, display->pixelWidth / scale, display->pixelHeight / scale);
    input_.configure(target);
    input_.enabled = false;
    publishStatus();

    std::weak_ptr<BrowserMediaSession> weak = weak_from_this();
    if (main_ != nullptr) {
        timer_ = RepeatingTimer::start(*main_, kTick, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    capture_->start(*display, peer->sink,
                    [weak, generation](std::optional<std::string> error, std::uint64_t started) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (generation != self->generation_) {
                            // This start was superseded. Its capture is stopped only if it is
                            // still the one running; a newer start's capture must be left alone.
                            if (!error && self->capture_->currentGeneration() == started) self->capture_->stop();
                            return;
                        }
                        if (!error) {
                            self->setNotice(connectedNotice);
                            return;
                        }
                        self->endMedia();
                        self->link_->stop();
                        self->allowControl = false;
                        self->setNotice(startFailedNotice);
                    });
}

void BrowserMediaSession::endMedia() {
    // Makes a pending start callback stale before anything is torn down.
    ++generation_;
    if (timer_) {
        timer_->stop();
        timer_ = nullptr;
    }
    healthy_ = false;
    input_.enabled = false;
    release();
    // An empty session closes the gate, so no later packet passes.
    gate_->begin("", revision_);
    if (peer_) {
        if (peer_->setFrameTransform) peer_->setFrameTransform(nullptr);
        peer_ = nullptr;
    }
    capture_->stop();
}

void BrowserMediaSession::release() {
    // A failed release is tried up to eight times. If something is still held the deadline stays,
    // so tick tries again once it has passed.
    for (int attempt = 0; attempt < kReleaseAttempts && input_.held(); ++attempt) {
        if (input_.release()) break;
    }
    if (!input_.held()) lease_.deadline.reset();
}

void BrowserMediaSession::tick() {
    // A deadline of 12.0 is noticed by the first tick at or after it, so input may stay held about
    // 0.2 s longer.
    if (lease_.deadline && *lease_.deadline <= now()) release();
    // Asked again at each tick, so losing the permission stops input without a restart.
    canPostEvents_ = canPostEventsQuery_();
    if (!healthy_ || !canPostEvents_ || !allowControl) {
        input_.enabled = false;
        release();
    }
    // Capture needs no permission on X11: the status always goes out.
    publishStatus();
}

void BrowserMediaSession::publishStatus() {
    if (!link_->connected() || !display) return;
    Json status = Json::object();
    status["type"] = "status";
    status["session"] = link_->sessionID();
    // The gate compares a packet's revision with this same decimal text.
    status["revision"] = std::to_string(revision_);
    status["mode"] = link_->mode();
    status["healthy"] = healthy_;
    status["control"] = control();
    status["width"] = display->pixelWidth;
    status["height"] = display->pixelHeight;
    link_->sendStatus(writeJson(status));
}

void BrowserMediaSession::refuse() {
    release();
    setNotice(rejectedNotice);
    publishStatus();
}

void BrowserMediaSession::receive(const std::string& packet) {
    // Read once, so the gate and the driver work from the same answer.
    const bool allowed = control();
    RemoteAction action;
    try {
        action = gate_->accept(packet, now(), healthy_, allowed);
    } catch (const std::exception&) {
        // A refused packet also lets go of what is held, so a page that has lost its standing
        // cannot keep a button down.
        release();
        // A refused "text" is answered so the page can tell its typing was dropped.
        try {
            // accept threw before handing out the action, so the packet is parsed afresh; a key
            // over 32 bytes gets no reply.
            Json json = parseJson(packet);
            const Json* inner = json.is_object() && json.contains("action") ? &json["action"] : nullptr;
            if (inner != nullptr && inner->is_object() && inner->value("action", Json()) == "text" &&
                inner->contains("key") && (*inner)["key"].is_string() &&
                (*inner)["key"].get_ref<const std::string&>().size() <= kTextKeyLimit) {
                Json reply = Json::object();
                reply["type"] = "textResult";
                reply["key"] = (*inner)["key"];
                reply["accepted"] = false;
                link_->sendStatus(writeJson(reply));
            }
        } catch (const std::exception&) {
        }
        setNotice(rejectedNotice);
        publishStatus();
        return;
    }
    // A "release" passes the gate even without control or health; enabled is then false.
    input_.enabled = allowed && healthy_;
    const double at = now();
    const RemoteInputOutcome outcome = input_.handle(action, false, at);
    lease_.record(action.action, outcome.accepted, at);
    // The hold is over, so no deadline may remain to trigger a release later.
    if (outcome.holdEvent == RemoteInputOutcome::HoldEvent::ended) lease_.deadline.reset();
    if (action.action == "text") {
        Json reply = Json::object();
        reply["type"] = "textResult";
        reply["key"] = action.key;
        reply["accepted"] = outcome.accepted;
        link_->sendStatus(writeJson(reply));
    }
}

}  // namespace morlane
