// The adaptation loop attached to a real host peer (WebRTC in process, no session needed).

#include <gtest/gtest.h>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Media/HostAdaptationLoop.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Uses the callback that attach() sets on the peer, so one hand-made report takes the same way as
// the sender's real statistics and no stream has to run.
TEST(HostAdaptationLoop, AttachedLoopStepsThePeersLadder) {
    ManualExecutor main;
    MemoryDefaults defaults;
    FixedPowerConditions power;
    PeerMedia::Environment environment;
    // The environment holds plain pointers to main and defaults, so both are declared before the
    // peer and outlive it.
    environment.main = &main;
    environment.defaults = &defaults;
    PeerMedia::Options options;
    options.hevc = false;
    options.hevc444 = false;
    auto peer = PeerMedia::make(options, environment);
    ASSERT_TRUE(peer->connection());

    StreamTuning tuning = StreamTuning::tuned();
    tuning.ladder = true;
    std::vector<LadderState> seen;
    HostAdaptationLoop::Sinks sinks;
    sinks.ladder = [&](const LadderState& state) { seen.push_back(state); };
    auto loop = HostAdaptationLoop::attach(*peer, tuning, {}, power, main.clock(), sinks);
    ASSERT_TRUE(loop);
    // The test calls this callback itself below, so an unset one has to end the test here.
    ASSERT_TRUE(peer->onSenderStatistics);

    StreamStatsReport backlog;
    backlog.role = "host";
    backlog.encodedFPS = 240;
    backlog.encoderSessionAgeS = 100;
    // Three frames waiting in the encoder are enough for a step on the first report: from rung 0
    // to rung 1, 30 fps at full size.
    backlog.encodeInFlightMax = 3;
    peer->onSenderStatistics(backlog);
    const LadderState stepped{1, 30, 1.0, "encoding"};
    EXPECT_EQ(peer->ladderState(), stepped) << "the peer's sender got the ladder state";
    EXPECT_EQ(seen, std::vector<LadderState>{stepped}) << "and so did capture";

    loop.reset();
    peer->onSenderStatistics(backlog);  // a report after the loop is gone changes nothing
    EXPECT_EQ(seen.size(), 1u);
    peer->close();
    main.runUntilIdle();
}

}  // namespace
}  // namespace morlane
