/*
 * Checks the HostViewState that viewState() computes for the windows from the model's current
 * state. A typical test prepares the harness, builds the model, changes one thing and compares a
 * fresh snapshot, because a snapshot taken earlier does not follow later changes. The cases cover
 * setup and pairing, a pending room removal, the big text line, the lock warning, capture scopes
 * and the video encoder switches.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using K = HostPairingState::Kind;

TEST(HostViewStateOfTheModel, FollowsPairingFromCodeToExpiry) {
    ModelHarness t;
    // Posting is denied, so setup would stop at accessibility; the stored skip has to carry it on
    // to pairing.
    t.probes->posting = false;
    t.defaults.set("setupAccessibilitySkipped", true);
    auto& m = t.build();
    t.listDisplays();
    HostViewState v = m.viewState();
    EXPECT_EQ(v.setupStep, HostSetupStep::pairPhone) << "skipped accessibility moves setup on";
    EXPECT_EQ(v.status, HostStatus::needsPhone);
    EXPECT_EQ(v.pairing, HostPairingState::of(K::idle));
    EXPECT_TRUE(v.canBeginPairing);
    EXPECT_EQ(v.displays, (std::vector<HostDisplayOption>{{1, m.displays()[0].name}, {2, m.displays()[1].name}}));
    EXPECT_EQ(v, m.viewState()) << "computing it twice changes nothing";

    m.beginPairing();
    ASSERT_TRUE(m.connection().hostPair());
    // The pair exists as soon as a code is shown, before a phone has answered, and its invitation
    // holds the expiry that the view state must repeat.
    const double expires = m.connection().hostPair()->invitation.expires;
    v = m.viewState();
    EXPECT_EQ(v.pairing, HostPairingState::showingCode(m.pairingCode(), expires));
    EXPECT_EQ(v.status, HostStatus::pairing);

    // The code ran out before the poll noticed: shown as expired at once.
    t.h.main.clock().setWallDate(expires);
    v = m.viewState();
    EXPECT_EQ(v.pairing, HostPairingState::of(K::expired));
    EXPECT_EQ(v.status, HostStatus::needsPhone);
}

TEST(HostViewStateOfTheModel, APendingRemovalBlocksPairing) {
    ModelHarness t;
    t.removalStore->save(PendingHostRoomRemoval{
        {ServerDataRemovalRequest::Kind::room, "https://relay.example", std::string(64, 'a'), std::string(64, 'b')},
        false});
    auto& m = t.build();
    // Displays are listed so that a missing display cannot be the reason why pairing is blocked.
    t.listDisplays();
    const HostViewState v = m.viewState();
    EXPECT_FALSE(v.canBeginPairing);
    EXPECT_TRUE(v.serverRemovalPending);
    EXPECT_EQ(v.serverRemovalMessage, "Room removal is pending. Sharing is off; retry from Server Data.");
}

// Big text as the windows read it: a phase, a pending restore and the mode in force.
struct SettableBigText final : HostBigText {
    Phase phase() const override { return phaseNow; }
    bool restorePending() const override { return pending; }
    std::optional<DisplayModeInfo> currentMode() const override { return mode; }
    // Only notes the reason and leaves the phase as it is, so a test can tell exactly which
    // restores the model asked for.
    void restoreFor(RestoreReason reason) override { restores.push_back(reason); }
    Phase phaseNow = Phase::idle;
    bool pending = false;
    std::optional<DisplayModeInfo> mode;
    std::vector<RestoreReason> restores;
};

TEST(HostViewStateOfTheModel, BigTextsLineAndItsRestore) {
    using Phase = HostBigText::Phase;
    DisplayModeInfo looks;
    looks.width = 1280;
    looks.height = 800;
    struct Case {
        const char* name;
        Phase phase;
        bool pending;
        std::optional<DisplayModeInfo> mode;
        std::optional<std::string> line;
    };
    // The rows fix an order of precedence. A restore that is owed or running wins over the mode,
    // even though a mode is still in force; the size is shown only when the phase is applied and
    // no restore is pending.
    const std::vector<Case> cases{
        {"the display's own mode", Phase::idle, false, std::nullopt, std::nullopt},
        {"a larger look", Phase::applied, false, looks, "Big Text on · looks like 1280 × 800"},
        {"a restore owed", Phase::idle, true, looks, "Restoring normal size…"},
        {"restoring", Phase::restoring, false, looks, "Restoring normal size…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness t;
        auto services = t.services.make();
        auto bigText = std::make_shared<SettableBigText>();
        bigText->phaseNow = c.phase;
        bigText->pending = c.pending;
        bigText->mode = c.mode;
        // The test keeps its own shared pointer, since the services are moved into the model and
        // the recorded restores are read afterwards.
        services.bigText = bigText;
        auto& m = t.build(std::move(services));
        EXPECT_EQ(m.viewState().bigTextStatus, c.line);
        // The request is passed on exactly once in each phase, even when no larger size is
        // applied; the model does not filter it.
        m.restoreNormalSize();
        EXPECT_EQ(bigText->restores, std::vector<HostBigText::RestoreReason>{HostBigText::RestoreReason::restoreButton});
    }
}

TEST(HostViewStateOfTheModel, LockWarningAvailabilityAndThePairedPhonesName) {
    ModelHarness t;
    t.defaults.set("sharingEnabled", true);
    t.h.storePaired();  // its phone is "Ana's phone"
    auto& m = t.build();
    t.listDisplays();
    EXPECT_EQ(m.viewState().phoneName, "Ana's phone");

    // A lock nobody chose, after half an hour without local input.
    t.desktop->idle = 1800;
    // Reported directly, without a lock event, so the warning is tested apart from the pause that
    // a lock brings.
    m.noteUnexpectedLock();
    auto warning = m.viewState().lockWarning;
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->kind, HostLockWarning::Case::lockedWhileSharing);
    // The warning's time point is turned into seconds as a double, so a millisecond of tolerance
    // absorbs the rounding.
    EXPECT_NEAR(std::chrono::duration<double>(warning->at.time_since_epoch()).count(), t.h.unixNow(), 1e-3);
    m.dismissLockWarning();
    EXPECT_FALSE(m.viewState().lockWarning);

    // Coming back to a session that is still locked: the windows say locked.
    t.desktop->state.locked = true;
    m.handleAvailability(RemoteHostModel::AvailabilityEvent::sessionActivated);
    t.h.run();
    EXPECT_EQ(m.viewState().availability, HostAvailabilityNote::locked);

    ModelHarness unnamed;
    EXPECT_EQ(unnamed.build().viewState().phoneName, "Your iPhone") << "the phone's name as the phone shows it";
}

TEST(HostViewStateOfTheModel, CaptureScopesAndWhatAWindowScopeTurnsOff) {
    ModelHarness t;
    // Both preferences are stored as on, so when they read false further down, the window scope is
    // the cause and not the setting.
    t.defaults.set("privacyCurtainWhileSharing", true);
    t.defaults.set("allowBigTextFromPhone", true);
    auto& m = t.build();
    HostViewState v = m.viewState();
    EXPECT_EQ(v.captureScopes, (std::vector<HostCaptureScopeOption>{{"display", "Entire display"}}));
    EXPECT_EQ(v.selectedCaptureScopeID, "display");
    EXPECT_FALSE(v.captureScopeViewOnly);
    EXPECT_TRUE(v.privacyCurtain);
    EXPECT_TRUE(v.allowBigText);

    m.setCaptureScopeKind(CaptureScopeFrame::Kind::window);
    v = m.viewState();
    EXPECT_TRUE(v.captureScopeViewOnly);
    EXPECT_FALSE(v.allowControl);
    EXPECT_FALSE(v.privacyCurtain) << "the curtain covers a whole display only";
    EXPECT_FALSE(v.allowBigText);
}

TEST(HostViewStateOfTheModel, TheEncoderSwitchesShowAndOutliveARelaunch) {
    // Lives outside the inner block, so the values outlast the first harness, which is destroyed
    // before the second is built as after a real relaunch.
    MemoryDefaults kept;
    {
        ModelHarness t;
        auto& m = t.build();
        HostViewState v = m.viewState();
        EXPECT_FALSE(v.compatibilityVideoEncoder);
        EXPECT_TRUE(v.newestFrameWins) << "on until switched off";
        m.setCompatibilityVideoEncoder(true);
        m.setNewestFrameWins(false);
        v = m.viewState();
        EXPECT_TRUE(v.compatibilityVideoEncoder);
        EXPECT_FALSE(v.newestFrameWins);
        // What the next session's encoder reads.
        EXPECT_TRUE(VideoEncoderCompatibility::stored());
        EXPECT_FALSE(NewestFrameWinsSwitch::stored());
        for (const char* key : {VideoEncoderCompatibility::defaultsKey, NewestFrameWinsSwitch::defaultsKey}) {
            // A key that was never written stays absent, so the relaunched model would show its
            // own default instead of a copied one.
            if (const auto value = t.defaults.boolValue(key)) kept.set(key, *value);
        }
    }
    ModelHarness relaunched;
    for (const char* key : {VideoEncoderCompatibility::defaultsKey, NewestFrameWinsSwitch::defaultsKey}) {
        if (const auto value = kept.boolValue(key)) relaunched.defaults.set(key, *value);
    }
    const HostViewState v = relaunched.build().viewState();
    EXPECT_TRUE(v.compatibilityVideoEncoder);
    EXPECT_FALSE(v.newestFrameWins);
    // VideoEncoderCompatibility::stored() and NewestFrameWinsSwitch::stored() take no harness, so
    // what they read is not tied to this test. Both switches go back to the values a fresh model
    // showed above: compatibility off, newest frame on.
    relaunched.m().setCompatibilityVideoEncoder(false);
    relaunched.m().setNewestFrameWins(true);
}

}  // namespace
}  // namespace morlane::testing
