// A host PeerMedia's system audio against the real media engine: the device's consent follows the
// wish and the local-path gate, "mac-system-output" is enabled exactly while both hold, and a
// cut path or a close leaves no way to begin or submit a capture.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Media/SystemAudioPeer.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// Fixture for host peers that are built but never offered or connected, so a peer given a local
// link stays unauthorised throughout. Each peer is kept in `peers_` so that teardown can close it.
class PeerMediaAudio : public ::testing::Test {
protected:
    std::shared_ptr<PeerMedia> build(bool localLink) {
        PeerMedia::Options options;
        options.isHost = true;
        options.hevc = false;
        options.hevc444 = false;
        if (localLink) options.localLink = ProvenLocalLink{"10.9.9.1", "10.9.9.2"};
        PeerMedia::Environment environment;
        environment.main = &main_;
        environment.defaults = &defaults_;
        environment.allowLoopback = true;
        auto peer = PeerMedia::make(options, environment);
        peers_.push_back(peer);
        return peer;
    }

    // Searches the senders by track id. A missing track marks the test failed and returns null,
    // which `enabled` reads as "not enabled". It dereferences the connection, so it must run
    // before the peer is closed.
    static rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> audioTrack(const PeerMedia& peer) {
        for (const auto& transceiver : peer.connection()->GetTransceivers()) {
            const auto track = transceiver->sender()->track();
            if (track && track->id() == "mac-system-output") return track;
        }
        ADD_FAILURE() << "no mac-system-output track";
        return nullptr;
    }
    bool trackEnabled(const PeerMedia& peer) { return enabled(audioTrack(peer)); }
    bool enabled(const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
        // Main runs only when drained, so a change still queued there is applied before the flag
        // is read.
        main_.runUntilIdle();
        return track && track->enabled();
    }

    // Closing comes first, so that whatever it queues on main runs here, while the executor and
    // the defaults still exist.
    ~PeerMediaAudio() override {
        for (const auto& peer : peers_) peer->close();
        main_.runUntilIdle();
    }

    // Declared before `peers_` and so destroyed after it: the peers were given raw pointers to
    // `main_` and `defaults_`.
    ManualExecutor main_;
    MemoryDefaults defaults_;
    std::vector<std::shared_ptr<PeerMedia>> peers_;
};

TEST_F(PeerMediaAudio, ConsentAndTrackFollowTheWishAndTheGate) {
    struct Case {
        std::string name;
        bool localLink;
        bool cutFirst;
        bool wish;
        bool consent;
        // Whether a capture may begin. This follows the gate alone: the second row gets an epoch
        // although nothing was wished and consent is false.
        bool epoch;
    };
    const std::vector<Case> cases = {
        {"no local link, wished", false, false, true, true, true},
        {"no local link, not wished", false, false, false, false, true},
        {"local link not yet authorised", true, false, true, false, false},
        {"cut local path", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        auto peer = build(c.localLink);
        // The cut precedes the wish, so the row shows that a later wish does not reopen the path.
        if (c.cutFirst) peer->cutLocalPath();
        peer->setSystemAudioEnabled(c.wish);
        EXPECT_EQ(peer->systemAudioConsent(), c.consent) << c.name;
        EXPECT_EQ(trackEnabled(*peer), c.consent) << c.name;
        EXPECT_EQ(peer->beginSystemAudioCapture() != 0, c.epoch) << c.name;
    }
}

TEST_F(PeerMediaAudio, ACutOrACloseEndsTheCapture) {
    for (const bool close : {false, true}) {
        auto peer = build(false);
        auto audio = systemAudioPeer(peer);
        // Taken before the close, because the lookup goes through the connection; the held
        // reference keeps the track readable afterwards.
        const auto track = audioTrack(*peer);
        peer->setSystemAudioEnabled(true);
        const auto epoch = audio->beginSystemAudioCapture();
        // Zero means that the capture was refused. The checks after the ending mean something only
        // if a real epoch and an enabled track existed before it.
        ASSERT_NE(epoch, 0u);
        ASSERT_TRUE(enabled(track));
        if (close) {
            peer->close();
        } else {
            peer->cutLocalPath();
        }
        EXPECT_FALSE(audio->systemAudioConsent()) << close;
        EXPECT_FALSE(enabled(track)) << close;
        EXPECT_FALSE(audio->submitSystemAudio(SystemAudioPacket{}, epoch)) << close;
        // Wished again: a closed session stays silent; without a local link the gate stays
        // open, so consent returns, but the ended epoch stays ended.
        peer->setSystemAudioEnabled(true);
        EXPECT_EQ(audio->systemAudioConsent(), !close) << close;
        EXPECT_FALSE(audio->submitSystemAudio(SystemAudioPacket{}, epoch)) << close;
        // After a cut without a local link a new capture may begin under a new epoch; after a
        // close none may.
        EXPECT_EQ(audio->beginSystemAudioCapture() != 0, !close) << close;
        EXPECT_EQ(enabled(track), !close) << close;
    }
    // A session that is gone refuses everything.
    auto audio = systemAudioPeer(std::weak_ptr<PeerMedia>());
    // The weak pointer is empty, so no peer can be reached: the epoch is zero and consent is
    // false.
    EXPECT_EQ(audio->beginSystemAudioCapture(), 0u);
    EXPECT_FALSE(audio->systemAudioConsent());
}

}  // namespace
