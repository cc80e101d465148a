// The video sender's rate control and output-format requests of a peer.

#include <algorithm>
#include <cmath>

#include <api/rtp_parameters.h>

#include "RemoteShared/Media/PeerMedia.hpp"

namespace morlane {

namespace {

// Writes the rate decisions into the connection: the first video sender's encodings and the
// bandwidth estimator's bounds. Used on main only, never under one of the peer's locks.
class ConnectionRateLink final : public SenderRateLink {
public:
    explicit ConnectionRateLink(rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection)
        : connection_(std::move(connection)) {}

    // False means that no sender carries a video track, and nothing was written.
    bool configureEncodings(const SenderEncodingSettings& settings) override {
        auto sender = videoSender(connection_);
        if (!sender) return false;
        // WebRTC expects SetParameters to receive the set that GetParameters last returned, so the
        // code edits that copy and leaves its other fields as they were.
        auto parameters = sender->GetParameters();
        for (auto& encoding : parameters.encodings) {
            // The enum has four levels, 0 to 3; clamping keeps the cast within them, so a setting
            // of 7 becomes 3.
            encoding.network_priority = static_cast<webrtc::Priority>(std::clamp(settings.networkPriority, 0, 3));
            encoding.max_framerate = static_cast<double>(settings.maxFramerate);
            encoding.max_bitrate_bps = static_cast<int>(settings.maxBitrateBps);
        }
        // Set writes a preference, clear removes it so that WebRTC falls back to its own choice,
        // and keep leaves what the sender already had.
        switch (settings.degradation) {
            case SenderEncodingSettings::Degradation::set:
                // Whoever asks for set must also fill in degradationPreference, because it is
                // dereferenced without a check.
                parameters.degradation_preference =
                    static_cast<webrtc::DegradationPreference>(std::clamp(*settings.degradationPreference, 0, 3));
                break;
            case SenderEncodingSettings::Degradation::clear: parameters.degradation_preference.reset(); break;
            case SenderEncodingSettings::Degradation::keep: break;
        }
        sender->SetParameters(parameters);
        return true;
    }

    void setBitrate(const BitrateSettingsValue& bounds) override {
        webrtc::BitrateSettings settings;
        // An absent bound stays unset in the request instead of being passed as a zero bitrate.
        if (bounds.minBps) settings.min_bitrate_bps = *bounds.minBps;
        if (bounds.startBps) settings.start_bitrate_bps = *bounds.startBps;
        if (bounds.maxBps) settings.max_bitrate_bps = *bounds.maxBps;
        connection_->SetBitrate(settings);
    }

    // Static so that appliedSenderMaxKbps() can find the same sender without building a link. A
    // sender whose track is null is passed over.
    static rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender(
        const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& connection) {
        if (!connection) return nullptr;
        for (const auto& sender : connection->GetSenders()) {
            auto track = sender->track();
            if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) return sender;
        }
        return nullptr;
    }

private:
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
};

}  // namespace

SenderRateControl::Inputs PeerMedia::senderInputs() const {
    SenderRateControl::Inputs inputs;
    inputs.tuning = tuning_;
    inputs.quality = streamQuality_;
    inputs.legacySettings = defaults_.boolValue("pictureMode.useLegacySettings").value_or(false);
    inputs.networkPriority = transportPriority_.networkPriority;
    // The frame rate and ladder are copied under one lock, so they belong together. The lock ends
    // with this function, before a caller touches the connection.
    MutexLock hold(captureLock_);
    inputs.targetFPS = targetFPS_;
    inputs.ladder = ladderState_;
    return inputs;
}

// The link lives for this one call, so the callback must not keep a reference to it. False means
// there was no connection and the callback did not run.
bool PeerMedia::withRateLink(const std::function<void(SenderRateLink&)>& use) {
    auto connection = this->connection();
    if (!connection) return false;
    ConnectionRateLink link(std::move(connection));
    use(link);
    return true;
}

void PeerMedia::configureNativeSender() {
    if (!isHost_ || !nativeDesktopCodecs_) return;
    const auto inputs = senderInputs();
    withRateLink([&](SenderRateLink& link) { rate_.configure(link, inputs); });
}

void PeerMedia::reapplySenderRate() {
    // Before the remote description nothing is sent to the connection; the changed values stay in
    // their fields, where senderInputs() reads them later.
    if (closed() || !remoteDescriptionReady_) return;
    // Comparing first avoids rewriting the sender's parameters when the new inputs make no
    // difference.
    if (rate_.needsReconfigure(senderInputs())) configureNativeSender();
}

void PeerMedia::applyLadder(const LadderState& state) {
    bool steppedDown = false;
    {
        // The scope releases captureLock_ before reapplySenderRate(), which takes it again through
        // senderInputs().
        MutexLock hold(captureLock_);
        LadderState stored = state;
        // Keeps the ladder at or below the capture rate: with a target of 60, a request for 90 is
        // stored as 60 and one for 0 as 1. A size fraction of 0.05 becomes 0.1, and NaN becomes
        // 1.0.
        stored.fps = std::min(std::max<std::int64_t>(state.fps, 1), targetFPS_);
        stored.sizeFraction =
            std::isfinite(state.sizeFraction) ? std::clamp(state.sizeFraction, 0.1, 1.0) : 1.0;
        ladderState_ = stored;
        steppedDown = stored.rung > 0;
    }
    if (resourceBudget_) resourceBudget_->setLadderSteppedDown(steppedDown);
    reapplySenderRate();
}

void PeerMedia::applyCaptureRate(std::int64_t targetFPS, std::optional<double> displayRefreshHz,
                                 std::optional<std::string> display) {
    {
        MutexLock hold(captureLock_);
        const std::int64_t rate = std::max<std::int64_t>(targetFPS, 1);
        // The comparison must come before the assignment below. The adapted format is dropped only
        // when the rate really changes, while the ladder is cleared on each call.
        if (rate != targetFPS_) adaptedFormat_.reset();
        targetFPS_ = rate;
        ladderState_.reset();
    }
    // The ladder state has just been cleared, so the budget must not go on treating the stream as
    // stepped down.
    if (resourceBudget_) resourceBudget_->setLadderSteppedDown(false);
    displayRefreshHz_ = displayRefreshHz;
    captureDisplay_ = std::move(display);
    reapplySenderRate();
}

void PeerMedia::setStreamQuality(StreamQuality quality) {
    if (quality == streamQuality_) return;
    streamQuality_ = quality;
    // Unlike the ladder and capture paths, a quality change skips the needsReconfigure() test. A
    // change made too early is still stored above.
    if (!closed() && remoteDescriptionReady_) configureNativeSender();
}

// Reads the limit back from the connection rather than from the requested settings. The first
// encoding is enough, as configureEncodings() gives them the same limit; 2500000 bps reads as
// 2500.0.
std::optional<double> PeerMedia::appliedSenderMaxKbps() const {
    if (!isHost_) return std::nullopt;
    auto sender = ConnectionRateLink::videoSender(connection());
    if (!sender) return std::nullopt;
    const auto parameters = sender->GetParameters();
    if (parameters.encodings.empty() || !parameters.encodings.front().max_bitrate_bps) return std::nullopt;
    return *parameters.encodings.front().max_bitrate_bps / 1000.0;
}

std::optional<LadderState> PeerMedia::ladderState() const {
    // Returns a copy made under the lock, so the caller can use it while capture settings change.
    MutexLock hold(captureLock_);
    return ladderState_;
}

std::int64_t PeerMedia::targetFPS() const {
    MutexLock hold(captureLock_);
    return targetFPS_;
}

std::optional<SenderOutputFormat> PeerMedia::adaptedFormat() const {
    MutexLock hold(captureLock_);
    return adaptedFormat_;
}

bool PeerMedia::provenLocal() const {
    // A session without a local link is not proven local, whatever the authorization flag holds.
    if (!localLink_) return false;
    MutexLock hold(localRouteLock_);
    return localPathAuthorized_;
}

}  // namespace morlane
