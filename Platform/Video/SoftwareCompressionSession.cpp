/*
 * Turns stored properties and queued frames into calls on an encoder supplied by a subclass. The
 * first frame, or an explicit prepare, opens the encoder and starts one worker thread, which
 * converts each frame if needed, settles pending setting changes, encodes and hands the result to
 * that frame's handler. Requested settings and the ones the encoder runs with are kept apart,
 * because some changes take effect only when the encoder is reopened. One mutex guards the
 * settings and the queue, a second one the encoder; where both are held, the settings mutex is
 * taken first. Invalidation stops the worker before the encoder is closed.
 */
#include "Platform/Video/SoftwareCompressionSession.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

namespace ProfileLevel {
// Splits the level number into tens and units, so 41 with profile High gives H264_High_4_1.
std::string h264(const std::string& profile, int levelIdc) {
    return "H264_" + profile + "_" + std::to_string(levelIdc / 10) + "_" + std::to_string(levelIdc % 10);
}
}  // namespace ProfileLevel

SoftwareCompressionSession::SoftwareCompressionSession(int width, int height, VideoCodecType codec)
    : width_(width), height_(height), codec_(codec) {}

// After a subclass has called invalidate(), the flag is set and no worker is left, so the call
// here returns early. Without that earlier call it could reach close(), which is pure virtual once
// the subclass part is gone.
SoftwareCompressionSession::~SoftwareCompressionSession() {
    // Subclasses call invalidate() in their destructors, before their encoder goes away;
    // this one only makes sure the worker is gone.
    invalidate();
}

std::optional<PropertyCatalog> SoftwareCompressionSession::supportedProperties() {
    PropertyCatalog catalog;
    // An empty entry announces the key without listing the values it takes; only the profile level
    // gets a list.
    for (const char* key :
         {CompressionProperty::realTime, CompressionProperty::allowFrameReordering,
          CompressionProperty::averageBitRate, CompressionProperty::dataRateLimits,
          CompressionProperty::expectedFrameRate, CompressionProperty::prioritizeEncodingSpeedOverQuality,
          CompressionProperty::maxKeyFrameInterval, CompressionProperty::maxKeyFrameIntervalDuration,
          CompressionProperty::colorPrimaries, CompressionProperty::transferFunction,
          CompressionProperty::yCbCrMatrix, CompressionProperty::usingHardwareAcceleratedVideoEncoder,
          CompressionProperty::signalledLevel, CompressionProperty::maxAllowedFrameQP}) {
        catalog[key] = {};
    }
    catalog[CompressionProperty::profileLevel] = {profileLevels()};
    if (supportsLongTermReferences()) catalog[CompressionProperty::enableLTR] = {};
    return catalog;
}

// Live properties are collected in a candidate copy and stored at the end, so a rejected value
// changes nothing. The others are written straight to settings_ and refused once the encoder is
// open.
OSStatus SoftwareCompressionSession::setProperty(const std::string& key, const PropertyValue& value) {
    std::unique_lock lock(mutex_);
    if (invalid_) return CompressionStatus::invalidSession;
    const auto* b = std::get_if<bool>(&value);
    const auto* i = std::get_if<std::int64_t>(&value);
    const auto* d = std::get_if<double>(&value);
    const auto* s = std::get_if<std::string>(&value);
    const auto* list = std::get_if<std::vector<double>>(&value);
    // Properties that change a running encoder.
    Settings candidate = settings_;
    if (key == CompressionProperty::averageBitRate) {
        if (!i || *i < 1000) return CompressionStatus::parameter;
        candidate.averageBitRate = *i;
    } else if (key == CompressionProperty::dataRateLimits) {
        // Limits come in pairs, each used as first value over second. An empty list passes and
        // removes the limits.
        if (!list || list->size() % 2 != 0) return CompressionStatus::parameter;
        for (std::size_t k = 0; k < list->size(); k += 2) {
            // Written as a negated comparison so that NaN is rejected along with zero and negative
            // numbers.
            if (!((*list)[k] > 0) || !((*list)[k + 1] > 0)) return CompressionStatus::parameter;
        }
        candidate.dataRateLimits = *list;
    } else if (key == CompressionProperty::expectedFrameRate) {
        if (!i || *i < 1 || *i > 1000) return CompressionStatus::parameter;
        candidate.expectedFrameRate = *i;
    } else if (key == CompressionProperty::maxAllowedFrameQP) {
        if (!i) return CompressionStatus::parameter;
        if (*i < 1 || *i > 51) return CompressionStatus::parameter;
        candidate.maxFrameQP = *i;
    } else if (key == CompressionProperty::colorPrimaries || key == CompressionProperty::transferFunction ||
               key == CompressionProperty::yCbCrMatrix) {
        // The sessions always write BT.709 colour in the stream.
        if (!s) return CompressionStatus::parameter;
        // Nothing is stored: the one supported value is accepted as already in force.
        return *s == PixelAttachment::itu709 ? CompressionStatus::noErr : CompressionStatus::propertyNotSupported;
    } else if (key == CompressionProperty::enableLTR && supportsLongTermReferences()) {
        // A running encoder is reopened with room for the older frames at the next frame.
        if (!b) return CompressionStatus::parameter;
        candidate.longTermReferences = *b;
    } else {
        // Properties fixed once the encoder is open.
        if (opened_) return CompressionStatus::propertyNotSupported;
        if (key == CompressionProperty::realTime && b) {
            settings_.realTime = *b;
        } else if (key == CompressionProperty::allowFrameReordering && b) {
            settings_.allowFrameReordering = *b;
        } else if (key == CompressionProperty::profileLevel && s) {
            const auto levels = profileLevels();
            if (std::find(levels.begin(), levels.end(), *s) == levels.end()) return CompressionStatus::propertyNotSupported;
            settings_.profileLevel = *s;
        } else if (key == CompressionProperty::prioritizeEncodingSpeedOverQuality && b) {
            settings_.prioritizeSpeed = *b;
        } else if (key == CompressionProperty::maxKeyFrameInterval && i) {
            if (*i < 0) return CompressionStatus::parameter;
            settings_.maxKeyFrameInterval = *i;
        } else if (key == CompressionProperty::maxKeyFrameIntervalDuration && (d || i)) {
            // An integer is accepted for the duration as well and widened to double.
            const double v = d ? *d : static_cast<double>(*i);
            if (v < 0) return CompressionStatus::parameter;
            settings_.maxKeyFrameIntervalDuration = v;
        } else if (key == CompressionProperty::signalledLevel && i) {
            if (*i < 1 || *i > 255) return CompressionStatus::parameter;
            settings_.signalledLevel = *i;
        } else if (key == CompressionProperty::realTime || key == CompressionProperty::allowFrameReordering ||
                   key == CompressionProperty::profileLevel ||
                   key == CompressionProperty::prioritizeEncodingSpeedOverQuality ||
                   key == CompressionProperty::maxKeyFrameInterval ||
                   key == CompressionProperty::maxKeyFrameIntervalDuration ||
                   key == CompressionProperty::signalledLevel) {
            return CompressionStatus::parameter;  // known key, wrong value type
        } else {
            return CompressionStatus::propertyNotSupported;
        }
        return CompressionStatus::noErr;
    }
    if (candidate.sameLiveProperties(settings_)) return CompressionStatus::noErr;
    // Before opening there is no encoder to tell; prepareToEncodeFrames() will open with whatever
    // is stored by then.
    if (!opened_) {
        settings_ = candidate;
        return CompressionStatus::noErr;
    }
    // Compared with running_, not settings_, because what matters is the distance from the
    // encoder's actual state. A changed frame rate still counts as rate only when the encoder
    // treats it as a hint.
    const bool rateOnly = (!frameRateNeedsReopen() || candidate.expectedFrameRate == running_.expectedFrameRate) &&
                          candidate.maxFrameQP == running_.maxFrameQP &&
                          candidate.longTermReferences == running_.longTermReferences;
    // With a reopening already pending, a new rate joins it instead of being applied in place,
    // since the new encoder will be opened with all of settings_.
    if (rateOnly && !changePending_) {
        // A running encoder keeps its old rate when it refuses the change, and so do the stored
        // settings: the session never reports a rate it is not encoding at. A frame rate that is
        // only a hint needs nothing from the encoder.
        const bool rateMoved = candidate.averageBitRate != running_.averageBitRate ||
                               candidate.dataRateLimits != running_.dataRateLimits;
        OSStatus status = CompressionStatus::noErr;
        if (rateMoved) {
            // The worker holds encoderMutex_ for the length of an encode. Releasing mutex_ before
            // waiting for it lets encodeFrame() and copyProperty() go on meanwhile.
            lock.unlock();
            {
                std::lock_guard encoderLock(encoderMutex_);
                status = reconfigureRate(candidate);
            }
            lock.lock();
        }
        if (status == CompressionStatus::noErr) {
            settings_ = candidate;
            running_ = candidate;
            return CompressionStatus::noErr;
        }
        // A real failure leaves settings_ and running_ as they were; reopenNeeded is no failure
        // and falls through to the pending path.
        if (status != reopenNeeded) return status;
    }
    // Success here means accepted, not yet applied: the worker decides at a later frame, and
    // copyProperty() goes on reporting the running bit rate until then.
    settings_ = candidate;
    changePending_ = true;
    return CompressionStatus::noErr;
}

bool SoftwareCompressionSession::reopenMatters(const Settings& running, const Settings& wanted, bool frameRateCounts) {
    const auto moved = [](double from, double to) {
        // Relative to the running value: from 2,000,000 a move to 2,300,000 is 0.15 and counts,
        // one to 2,200,000 is 0.1 and does not. From zero, as with no limits set, any different
        // value counts, which also avoids a division by zero.
        return from <= 0 ? to != from : std::fabs(to - from) / from >= reopenThreshold;
    };
    // Reduces the pairs to their lowest ratio, so that lists of different length can be compared:
    // {1000000, 1, 1500000, 2} gives 1000000 and 750000, hence 750000. An empty list gives 0.
    const auto tightest = [](const std::vector<double>& limits) {
        double rate = 0;
        for (std::size_t k = 0; k + 1 < limits.size(); k += 2) {
            const double r = limits[k] / limits[k + 1];
            if (k == 0 || r < rate) rate = r;
        }
        return rate;
    };
    return wanted.maxFrameQP != running.maxFrameQP ||
           (frameRateCounts &&
            moved(static_cast<double>(running.expectedFrameRate), static_cast<double>(wanted.expectedFrameRate))) ||
           moved(static_cast<double>(running.averageBitRate), static_cast<double>(wanted.averageBitRate)) ||
           moved(tightest(running.dataRateLimits), tightest(wanted.dataRateLimits));
}

// Runs between two encodes, after the clock has moved to the current frame. When the change is not
// yet due it stays pending and is judged again at the next frame.
void SoftwareCompressionSession::applyPendingChange() {
    Settings wanted;
    Settings running;
    {
        std::lock_guard lock(mutex_);
        if (!changePending_) return;
        wanted = settings_;
        running = running_;
    }
    // Long-term references cannot wait: the caller counts on them from the next frame.
    const bool referencesChanged = wanted.longTermReferences != running.longTermReferences;
    // openedAtUs_ is empty until the open encoder has been given a picture, so an ordinary change
    // cannot replace an encoder that has not been used yet.
    if (!referencesChanged && (!openedAtUs_ || !elapsed(*openedAtUs_, reopenHoldOffSeconds) ||
                               !reopenMatters(running, wanted, frameRateNeedsReopen()))) {
        return;
    }
    OSStatus status;
    {
        std::lock_guard encoderLock(encoderMutex_);
        status = open(wanted);
    }
    std::lock_guard lock(mutex_);
    // Cleared after a failed attempt too, so the hold-off starts over at the next encoded frame
    // and a refused change is not followed at once by another attempt.
    openedAtUs_.reset();
    // The candidates name frames of the previous encoder, which a new one cannot predict from.
    // Token numbers keep counting, so a late acknowledgement cannot match a new frame.
    references_.restart();
    if (status == CompressionStatus::noErr) {
        running_ = wanted;
        // mutex_ was free while the encoder opened, so setProperty() may have stored something
        // newer; the change then stays pending for a later frame.
        if (settings_.sameLiveProperties(wanted)) changePending_ = false;
    } else {
        // The old encoder stays; so do the settings it runs with.
        settings_.averageBitRate = running_.averageBitRate;
        settings_.dataRateLimits = running_.dataRateLimits;
        settings_.expectedFrameRate = running_.expectedFrameRate;
        settings_.maxFrameQP = running_.maxFrameQP;
        settings_.longTermReferences = running_.longTermReferences;
        changePending_ = false;
    }
}

// The value is cleared first, so it stays empty on every error. The bit rate comes from running_
// once open, and may differ from the one last asked for while a reopening is pending.
OSStatus SoftwareCompressionSession::copyProperty(const std::string& key, std::optional<PropertyValue>& value) {
    std::lock_guard lock(mutex_);
    value.reset();
    if (invalid_) return CompressionStatus::invalidSession;
    if (key == CompressionProperty::usingHardwareAcceleratedVideoEncoder) {
        value = false;
    } else if (key == CompressionProperty::averageBitRate) {
        value = opened_ ? running_.averageBitRate : settings_.averageBitRate;
    } else if (key == CompressionProperty::profileLevel) {
        value = settings_.profileLevel;
    } else {
        return CompressionStatus::propertyNotSupported;
    }
    return CompressionStatus::noErr;
}

// Calling it again is harmless. mutex_ is held through open(), so two threads arriving together
// open one encoder and start one worker. Because encoderMutex_ is taken inside it, code holding
// encoderMutex_ must not take mutex_.
OSStatus SoftwareCompressionSession::prepareToEncodeFrames() {
    std::unique_lock lock(mutex_);
    if (invalid_) return CompressionStatus::invalidSession;
    if (opened_) return CompressionStatus::noErr;
    const Settings copy = settings_;
    OSStatus status;
    {
        std::lock_guard encoderLock(encoderMutex_);
        status = open(copy);
    }
    // opened_ is still false here, so the next call or frame tries to open again.
    if (status != CompressionStatus::noErr) return status;
    opened_ = true;
    running_ = copy;
    changePending_ = false;
    worker_ = std::thread([this] { run(); });
    return CompressionStatus::noErr;
}

// Returns once the frame is queued; the outcome reaches the handler later, normally on the worker
// thread. The duration is ignored. On an error return the handler is not called.
OSStatus SoftwareCompressionSession::encodeFrame(std::shared_ptr<const PixelBuffer> frame,
                                                 std::int64_t presentationTimeUs, std::int64_t,
                                                 const FrameEncodeOptions& options, EncodeOutputHandler handler) {
    if (!frame || !handler) return CompressionStatus::parameter;
    {
        std::lock_guard lock(mutex_);
        if (invalid_) return CompressionStatus::invalidSession;
    }
    if (const OSStatus s = prepareToEncodeFrames(); s != CompressionStatus::noErr) return s;
    std::lock_guard lock(mutex_);
    // Checked again because invalidate() may have run since prepareToEncodeFrames() released the
    // lock. A job queued after that would have no worker to take it, and its handler would not be
    // called.
    if (invalid_) return CompressionStatus::invalidSession;
    jobs_.push_back(Job{std::move(frame), presentationTimeUs, options, std::move(handler)});
    wake_.notify_one();
    return CompressionStatus::noErr;
}

void SoftwareCompressionSession::invalidate() {
    std::deque<Job> dropped;
    std::thread worker;
    bool wasOpen;
    {
        std::lock_guard lock(mutex_);
        if (invalid_ && !worker_.joinable()) return;
        invalid_ = true;
        // Queue and thread are moved out under the lock and dealt with after it, so handlers can
        // call back into the session and the worker can take the lock to finish.
        dropped.swap(jobs_);
        worker.swap(worker_);
        wasOpen = opened_;
        opened_ = false;
    }
    wake_.notify_all();
    if (worker.joinable()) {
        // A handler that invalidates the session runs on the worker itself, and a thread cannot
        // join itself.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    // Jobs that were never started still get their one handler call, reported as dropped rather
    // than failed.
    for (auto& job : dropped) job.handler(CompressionStatus::noErr, kEncodeInfoFrameDropped, std::nullopt);
    // opened_ was cleared under the lock, so one call alone gets to close the encoder.
    if (wasOpen) {
        std::lock_guard encoderLock(encoderMutex_);
        close();
    }
}

int SoftwareCompressionSession::keyFrameIntervalFrames(const Settings& s) {
    // The cap of 2^30 keeps the 64-bit property within int; 0 passes through as no interval.
    return static_cast<int>(std::min<std::int64_t>(s.maxKeyFrameInterval, 1 << 30));
}

// With times 0, 33000, 66000 the clock reads the same values. A following 10000 goes backwards, so
// the last interval is repeated and the clock reads 99000; a gap of five seconds adds one. Stream
// time therefore does not run backwards.
void SoftwareCompressionSession::StreamClock::advance(std::int64_t pts) {
    constexpr std::int64_t longestFrameUs = 1'000'000;
    if (lastPts && pts > *lastPts) frameUs = std::min(pts - *lastPts, longestFrameUs);
    if (lastPts) nowUs += frameUs;
    lastPts = pts;
}

bool SoftwareCompressionSession::elapsed(std::int64_t sinceUs, double seconds) const {
    // With frames 33333 us apart and a span of 2 s, the 60th frame lies at 1999980, just short.
    // Half an interval (16666) brings it over, while the 59th reaches only 1983313.
    return static_cast<double>(clock_.nowUs - sinceUs + clock_.frameUs / 2) >= seconds * 1e6;
}

bool SoftwareCompressionSession::keyFrameDue(const Settings& settings) const {
    return settings.maxKeyFrameIntervalDuration > 0 && lastKeyUs_ &&
           elapsed(*lastKeyUs_, settings.maxKeyFrameIntervalDuration);
}

void SoftwareCompressionSession::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return invalid_ || !jobs_.empty(); });
            // Tested before the queue, so invalidation wins over waiting jobs.
            if (invalid_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        encodeJob(job);
    }
}

// Ends in one handler call on each path. It runs without mutex_ held except for short copies, so
// the handler may set properties or invalidate the session.
void SoftwareCompressionSession::encodeJob(Job& job) {
    std::shared_ptr<const PixelBuffer> input = job.frame;
    if (input->format() != inputFormat() || input->width() != width_ || input->height() != height_) {
        auto converted = converter_.transfer(*input, width_, height_, inputFormat());
        if (!converted) {
            // This frame leaves before the clock advances, so its interval is counted with the
            // next frame that converts.
            job.handler(CompressionStatus::parameter, 0, std::nullopt);
            return;
        }
        input = std::move(converted);
    }
    // Must come before applyPendingChange() and keyFrameDue(), which both measure up to the
    // current frame.
    clock_.advance(job.pts);
    applyPendingChange();
    Picture picture;
    Settings settings;
    bool ok;
    {
        std::lock_guard lock(mutex_);
        // Copied after a possible reopening, so the reference handling below matches the encoder
        // that will code this frame.
        settings = running_;
    }
    bool forceKey = job.options.forceKeyFrame || keyFrameDue(settings);
    {
        std::lock_guard encoderLock(encoderMutex_);
        if (settings.longTermReferences) {
            // Taken in before the refresh, so that a frame carrying both can fall back on what it
            // has just acknowledged.
            if (job.options.acknowledgedLTRTokens) references_.acknowledge(*job.options.acknowledgedLTRTokens);
            if (job.options.forceLTRRefresh && !forceKey) {
                // Predict only from the newest frame the viewer has; without one, start afresh.
                const auto acknowledged = references_.acknowledgedPts;
                // The limit is inclusive, hence the plus one: with 66000 acknowledged, everything
                // from 66001 on is forgotten and 66000 itself stays usable.
                if (acknowledged && forgetReferencesFrom(*acknowledged + 1)) {
                    references_.refreshed();
                } else {
                    forceKey = true;
                }
            }
        }
        ok = encode(*input, job.pts, forceKey, picture);
    }
    if (!openedAtUs_) openedAtUs_ = clock_.nowUs;
    // Follows what the encoder produced, not what was asked, so key frames of its own choosing
    // also restart the interval.
    if (ok && picture.key) lastKeyUs_ = clock_.nowUs;
    if (!ok) {
        job.handler(CompressionStatus::videoEncoderMalfunction, 0, std::nullopt);
        return;
    }
    if (picture.nals.empty()) {
        job.handler(CompressionStatus::noErr, kEncodeInfoFrameDropped, std::nullopt);
        return;
    }
    CodedSample sample;
    sample.lengthBytes = 4;
    sample.presentationTimeUs = job.pts;
    sample.notSync = !picture.key;
    // Reached only by pictures with output; dropped frames do not count towards the next token.
    if (settings.longTermReferences) sample.ltrToken = references_.coded(job.pts, picture.key);
    std::vector<std::vector<std::uint8_t>> fresh;
    for (auto& nal : picture.nals) {
        if (const auto index = parameterSetIndex(nal.type)) {
            // Sets may arrive in any order; the index gives each its place, and the list grows to
            // fit.
            if (fresh.size() <= static_cast<std::size_t>(*index)) fresh.resize(static_cast<std::size_t>(*index) + 1);
            fresh[static_cast<std::size_t>(*index)] = patchParameterSet(std::move(nal.bytes), settings);
            continue;
        }
        const auto n = nal.bytes.size();
        // The length is written as four bytes, highest first, matching lengthBytes: 300 becomes 00
        // 00 01 2C.
        sample.data.push_back(static_cast<std::uint8_t>(n >> 24));
        sample.data.push_back(static_cast<std::uint8_t>(n >> 16));
        sample.data.push_back(static_cast<std::uint8_t>(n >> 8));
        sample.data.push_back(static_cast<std::uint8_t>(n));
        sample.data.insert(sample.data.end(), nal.bytes.begin(), nal.bytes.end());
    }
    {
        std::lock_guard lock(mutex_);
        // New sets replace the old list as a whole. A picture without any carries the last known
        // ones, so every sample has its sets with it.
        if (!fresh.empty()) parameterSets_ = std::move(fresh);
        sample.parameterSets = parameterSets_;
    }
    job.handler(CompressionStatus::noErr, 0, std::move(sample));
}

// Tokens no longer among the candidates are ignored, and the acknowledged time only moves forward,
// so late or repeated reports do no harm.
void SoftwareCompressionSession::References::acknowledge(const std::vector<std::int64_t>& tokens) {
    for (const std::int64_t token : tokens) {
        for (const auto& c : candidates) {
            if (c.token == token && (!acknowledgedPts || c.pts > *acknowledgedPts)) acknowledgedPts = c.pts;
        }
    }
}

// Needs acknowledgedPts to be set; the caller has checked it. The acknowledged frame itself
// remains a candidate.
void SoftwareCompressionSession::References::refreshed() {
    // Frames after the acknowledged one were forgotten by the encoder; acknowledgements of
    // them, still on their way, must not bring them back.
    std::erase_if(candidates, [&](const Candidate& c) { return c.pts > *acknowledgedPts; });
}

// A key frame gets token 1, the seven frames after it none, the eighth token 2 and the sixteenth
// token 3. At most 16 / 8 = 2 candidates are kept, so token 3 pushes out token 1.
std::optional<std::int64_t> SoftwareCompressionSession::References::coded(std::int64_t pts, bool key) {
    if (key) restart();
    if (!key && ++framesSinceCandidate < referenceCandidateInterval) return std::nullopt;
    framesSinceCandidate = 0;
    // Older candidates have left the encoder's reference frames.
    while (candidates.size() >= static_cast<std::size_t>(referenceFramesKept / referenceCandidateInterval)) {
        candidates.pop_front();
    }
    candidates.push_back({++lastToken, pts});
    return lastToken;
}

}  // namespace morlane
