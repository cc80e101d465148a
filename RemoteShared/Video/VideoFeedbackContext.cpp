/*
 * Matches feedback to the encoded frames it speaks of, and carries refinement images and timing
 * beside them. encoded() issues a tag and remembers its token, receive() turns a matching answer
 * into an acknowledgement, and takeOptions() hands the collected ones over. Generation, geometry
 * and scope tie each tag to one setup; a mismatch in receive() makes the feedback silently
 * ignored. State is shared under lock_, and configure() must supply a nonzero geometry and scope
 * before encoded() gives out tags.
 */
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"
#include "RemoteShared/Video/VideoRefinementPNG.hpp"

namespace morlane {

namespace {
// True when t isn't later than at and at most span older: for t 10 and span 5, at 15 passes, while
// 9 and 16 fail.
bool within(double t, double at, double span) { return t <= at && at - t <= span; }
}  // namespace

std::shared_ptr<VideoFeedbackContext> VideoFeedbackContext::make(const Clock& clock, Executor* refinementQueue) {
    return std::shared_ptr<VideoFeedbackContext>(new VideoFeedbackContext(clock, refinementQueue));
}

VideoFeedbackContext::VideoFeedbackContext(const Clock& clock, Executor* refinementQueue)
    : clock_(clock),
      producer_(VideoRefinementProducer::make(refinementQueue)),
      generation_(VideoHex::newIdentifier()),
      lastRefresh_(-std::numeric_limits<double>::infinity()) {}

void VideoFeedbackContext::configure(bool enabled, bool ltr, bool refinement, bool timing, std::uint64_t geometry,
                                     std::uint64_t scope) {
    std::lock_guard guard(lock_);
    if (ended_) return;
    // Any changed setting discards tokens, overlay and generation; repeating the same settings
    // keeps them.
    if (enabled != allowed_ || ltr != ltrAllowed_ || refinement != refinementAllowed_ || timing != timingAllowed_ ||
        geometry != geometry_ || scope != scope_) {
        clear();
    }
    allowed_ = enabled;
    ltrAllowed_ = ltr;
    refinementAllowed_ = refinement;
    timingAllowed_ = timing;
    geometry_ = geometry;
    scope_ = scope;
}

std::optional<VideoFrameTag> VideoFeedbackContext::encoded(std::optional<std::int64_t> token,
                                                           const std::optional<VideoFrameTag>& expected, double at) {
    std::lock_guard guard(lock_);
    if (!active() || geometry_ == 0 || scope_ == 0 || !std::isfinite(at)) return std::nullopt;
    if (expected && (expected->generation != generation_ || expected->geometryEpoch != geometry_ ||
                     expected->scopeEpoch != scope_)) {
        return std::nullopt;
    }
    // Expired tokens go first, to make room under the limit of 32 below.
    std::erase_if(tokens_, [&](const auto& entry) { return !within(entry.second.second, at, 5.0); });
    VideoFrameTag tag;
    tag.version = 1;
    tag.generation = generation_;
    tag.geometryEpoch = geometry_;
    tag.scopeEpoch = scope_;
    // A frame with an expected tag keeps that tag's nonce, so feedback naming it still finds the
    // entry; otherwise a new one is made.
    tag.nonce = expected ? expected->nonce : VideoHex::newIdentifier();
    tag.ltrToken = token;
    if (expected) tag.refinement = expected->refinement;
    if (expected && timingAllowed_) tag.timing = expected->timing;
    // With 32 live entries the tag is still returned with its token, but it isn't remembered, so
    // receive() will ignore an acknowledgement of it.
    if (token && tokens_.size() < 32) tokens_[tag.nonce] = {tag, at};
    return tag;
}

void VideoFeedbackContext::beginEncoder() {
    std::lock_guard guard(lock_);
    timingPushes_.removeAll();
    producer_->reset(false);
    // The new generation makes tags and feedback from the previous encoder fail their checks. The
    // configured permissions and the refresh time limit stay.
    generation_ = VideoHex::newIdentifier();
    tokens_.clear();
    acknowledged_.clear();
    refresh_ = false;
}

bool VideoFeedbackContext::permitsLTR() const {
    std::lock_guard guard(lock_);
    return active() && ltrAllowed_ && geometry_ != 0 && scope_ != 0;
}

bool VideoFeedbackContext::permitsRefinementInspection() const {
    std::lock_guard guard(lock_);
    return active() && refinementAllowed_;
}

VideoFeedbackContext::Options VideoFeedbackContext::takeOptions() {
    std::lock_guard guard(lock_);
    if (!active()) return {};
    Options out{std::move(acknowledged_), refresh_};
    // Each acknowledgement and refresh request is handed out once. The clear is needed because a
    // moved-from vector has no guaranteed content.
    acknowledged_.clear();
    refresh_ = false;
    return out;
}

VideoFrameTag VideoFeedbackContext::prepareRefinement(const PixelBuffer& buffer, const VideoFrameTag& tag, double at) {
    std::lock_guard guard(lock_);
    if (!active() || !refinementAllowed_ || tag.generation != generation_ || tag.geometryEpoch != geometry_ ||
        tag.scopeEpoch != scope_) {
        return tag;
    }
    // The producer belongs to this context, so a strong reference in its callback could keep the
    // context alive.
    std::weak_ptr<VideoFeedbackContext> weak = weak_from_this();
    VideoFrameTag out = tag;
    out.refinement = producer_->inspect(buffer, tag, at, [weak](const VideoRefinementImage& image) {
        if (auto self = weak.lock()) self->deliverRefinement(image);
    });
    return out;
}

void VideoFeedbackContext::deliverRefinement(const VideoRefinementImage& image) {
    RefinementHandler handler;
    {
        std::lock_guard guard(lock_);
        // Checked again because the settings or the encoder may have changed since the inspection
        // began.
        if (!active() || !refinementAllowed_ || image.identity.generation != generation_ ||
            image.identity.geometryEpoch != geometry_ || image.identity.scopeEpoch != scope_) {
            return;
        }
        handler = refinementImage_;
    }
    // Called after the lock is released, so the handler may call back into this context.
    if (handler) handler(image);
}

std::optional<ExactVideoTiming> VideoFeedbackContext::submittedTiming(const PixelBuffer* buffer, double atMs) {
    std::lock_guard guard(lock_);
    if (!active() || !timingAllowed_) return std::nullopt;
    return timingPushes_.submitted(buffer, atMs);
}

void VideoFeedbackContext::pushedTiming(const std::optional<ExactVideoTiming>& timing,
                                        const std::shared_ptr<const PixelBuffer>& buffer) {
    const double nowMs = std::chrono::duration<double, std::milli>(clock_.uptime()).count();
    std::lock_guard guard(lock_);
    if (!active() || !timingAllowed_) return;
    timingPushes_.pushed(timing, buffer, nowMs);
}

std::optional<ExactVideoTimingReceiver::Drain> VideoFeedbackContext::drainTiming() {
    std::lock_guard guard(lock_);
    if (!active() || !timingAllowed_) return std::nullopt;
    return timingReceiver_.drain();
}

void VideoFeedbackContext::receive(const VideoFeedback& feedback, std::uint64_t epoch, double at) {
    std::lock_guard guard(lock_);
    try {
        feedback.validate();
    } catch (const std::exception&) {
        return;
    }
    if (!active() || epoch != geometry_ || feedback.scopeEpoch != scope_ || feedback.generation != generation_ ||
        !std::isfinite(at)) {
        return;
    }
    if (feedback.operation == VideoFeedback::Operation::refresh) {
        // Limits refreshes to one per 0.5 s: accepted at 10.0, ignored at 10.3, accepted at 10.5.
        // An ignored request doesn't move the time, and the initial minus infinity lets the first
        // one through.
        if (at - lastRefresh_ >= 0.5) {
            lastRefresh_ = at;
            refresh_ = true;
        }
        return;
    }
    const auto found = tokens_.find(feedback.nonce);
    if (found == tokens_.end()) return;
    const auto& [tag, t] = found->second;
    if (!within(t, at, 5.0) || !tag.ltrToken || tag.ltrToken != feedback.token) return;
    // Copied before the erase, because tag refers into the entry. Erasing means a repeated
    // acknowledgement finds nothing.
    const std::int64_t token = *tag.ltrToken;
    tokens_.erase(found);
    if (std::find(acknowledged_.begin(), acknowledged_.end(), token) == acknowledged_.end()) {
        // When 32 acknowledgements wait untaken, the oldest makes way for the new one.
        if (acknowledged_.size() >= 32) acknowledged_.erase(acknowledged_.begin());
        acknowledged_.push_back(token);
    }
}

void VideoFeedbackContext::setRefinementImage(RefinementHandler handler) {
    std::lock_guard guard(lock_);
    refinementImage_ = std::move(handler);
}

bool VideoFeedbackContext::permitsRefinement(const VideoRefinementIdentity& identity, bool sender) const {
    std::lock_guard guard(lock_);
    return active() && refinementAllowed_ && identity.geometryEpoch == geometry_ && identity.scopeEpoch == scope_ &&
           (!sender || identity.generation == generation_);
}

void VideoFeedbackContext::acceptRefinement(const VideoRefinementImage& image) {
    // Decoded before taking the lock, so other calls aren't held up; the settings are therefore
    // checked afterwards.
    auto pixels = VideoRefinementPNG::decode(image);
    if (!pixels) return;
    const double now = clock_.uptimeSeconds();
    std::lock_guard guard(lock_);
    if (!active() || !refinementAllowed_ || image.identity.geometryEpoch != geometry_ ||
        image.identity.scopeEpoch != scope_) {
        return;
    }
    overlay_ = Overlay{image, std::move(pixels), now};
}

void VideoFeedbackContext::disableRefinement() {
    std::lock_guard guard(lock_);
    // Turns off refinement alone; tokens, acknowledgements and timing carry on.
    refinementAllowed_ = false;
    overlay_.reset();
    producer_->reset(false);
}

void VideoFeedbackContext::end() {
    std::lock_guard guard(lock_);
    refinementImage_ = nullptr;
    feedback_ = nullptr;
    tagObserver_ = nullptr;
    overlay_.reset();
    allowed_ = false;
    // Set before clear(), which passes it to the producer's reset. It also makes later configure()
    // calls return at once, so the end is final.
    ended_ = true;
    clear();
}

// Both callers, configure() and end(), already hold lock_.
void VideoFeedbackContext::clear() {
    overlay_.reset();
    timingPushes_.removeAll();
    timingReceiver_.reset();
    producer_->reset(ended_);
    generation_ = VideoHex::newIdentifier();
    tokens_.clear();
    acknowledged_.clear();
    refresh_ = false;
    // Lets the first refresh under the new setup through without waiting.
    lastRefresh_ = -std::numeric_limits<double>::infinity();
    decoder_.reset();
}

std::string VideoFeedbackContext::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

std::optional<VideoFeedbackContext::Overlay> VideoFeedbackContext::overlay() const {
    std::lock_guard guard(lock_);
    return overlay_;
}

std::size_t VideoFeedbackContext::outstandingTokens() const {
    std::lock_guard guard(lock_);
    // May include expired tokens, since old ones are removed by age only in encoded().
    return tokens_.size();
}

}  // namespace morlane
