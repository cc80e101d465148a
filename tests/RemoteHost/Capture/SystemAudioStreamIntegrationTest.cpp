// System audio from a real PulseAudio: a private server started by each test (a null sink, a
// socket in a temporary folder), a tone played on the sink with paplay and recorded from its
// monitor into the capture side; the server stopped during capture, and no server at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "FakeSystemAudioPeer.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/Log.hpp"
#include "RemoteHost/Capture/SystemAudioStream.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/PulseSupport.hpp"
#include "Support/TestServices.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;
using morlane::test::ChildProcess;
using morlane::test::FakeSystemAudioPeer;
using morlane::test::PrivatePulse;

namespace fs = std::filesystem;

class SystemAudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(sound, PrivatePulse::available(), "needs pulseaudio, paplay, pactl and sox");
        log_ = std::make_shared<CapturingLogSink>();
        Log::setSink(log_);
    }
    void TearDown() override { Log::setSink(nullptr); }

    template <class Predicate>
    bool waitFor(Predicate done, std::chrono::seconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::shared_ptr<CapturingLogSink> log_;
};

TEST_F(SystemAudioStreamTest, RecordsTheDefaultSinkOnOneTimeLine) {
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const std::string tone = fs::temp_directory_path() / ("morlane-tone-" + std::to_string(::getpid()) + ".wav");
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + tone + "' synth 60 sine 1000 vol 0.5").c_str()), 0);
    ChildProcess player({"paplay", "--latency-msec=20", tone});

    auto peer = std::make_shared<FakeSystemAudioPeer>();
    SystemAudioStream stream(peer);
    ASSERT_EQ(stream.start(), std::nullopt);
    EXPECT_EQ(stream.sourceName(), "morlane_probe.monitor");
    ASSERT_TRUE(waitFor([&] {
        return peer->withLock([](FakeSystemAudioPeer& p) {
            std::size_t loud = 0;
            for (const auto& s : p.submitted) loud += s.firstSample != 0;
            return loud >= 50;
        });
    }));
    const double stoppedAt = Clock::system().uptimeSeconds();
    stream.stop();
    std::remove(tone.c_str());

    const auto submitted = peer->withLock([](FakeSystemAudioPeer& p) { return p.submitted; });
    const auto endedEpochs = peer->withLock([](FakeSystemAudioPeer& p) { return p.endedEpochs; });
    ASSERT_GE(submitted.size(), 50u);
    EXPECT_EQ(endedEpochs, std::vector<std::uint64_t>{1});
    {
        const auto& p = submitted;
        // The 1 kHz tone repeats every 48 samples, so where the recording runs on unbroken a
        // 10 ms packet starts on the sample its predecessor started on (give or take sox's
        // dither); a starved server leaves holes, after which a new time is right.
        const auto unbroken = [](const auto& before, const auto& after) {
            return std::abs(static_cast<int>(after.firstSample) - static_cast<int>(before.firstSample)) <= 64;
        };
        std::size_t retimed = 0;
        std::size_t continued = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const auto& s = p[i];
            EXPECT_EQ(s.epoch, 1u);
            // Captured before it was handed over, and not long before.
            EXPECT_LT(static_cast<double>(s.hostTime) / 1e9, stoppedAt);
            EXPECT_GT(static_cast<double>(s.hostTime) / 1e9, stoppedAt - 30);
            if (i == 0 || !unbroken(p[i - 1], s)) continue;
            ++continued;
            if (s.hostTime != p[i - 1].hostTime + 10'000'000u) ++retimed;
        }
        // Holes are the exception: most of the recording runs on unbroken.
        EXPECT_GE(continued, p.size() * 3 / 4) << "of " << p.size();
        // Unbroken packets follow each other by 10 ms, apart from a few re-timings while the
        // server's latency reports settle.
        EXPECT_LE(retimed, std::max<std::size_t>(5, p.size() / 10)) << "of " << p.size();
    }
    EXPECT_TRUE(log_->contains("system audio from morlane_probe.monitor"));
}

TEST_F(SystemAudioStreamTest, AServerThatStopsEndsAudioOnceWithALogLine) {
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    auto peer = std::make_shared<FakeSystemAudioPeer>();
    SystemAudioStream stream(peer);
    std::atomic<int> ended{0};
    stream.onEnded = [&](const std::string&) { ended.fetch_add(1); };
    ASSERT_EQ(stream.start(), std::nullopt);
    pulse.stop();
    ASSERT_TRUE(waitFor([&] { return ended.load() > 0; }));
    EXPECT_TRUE(log_->contains("system audio ended: PulseAudio"));
    // The epoch was ended with the recording; stopping later ends nothing more.
    EXPECT_EQ(peer->withLock([](FakeSystemAudioPeer& p) { return p.endedEpochs; }), std::vector<std::uint64_t>{1});
    stream.stop();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(peer->withLock([](FakeSystemAudioPeer& p) { return p.endedEpochs.size(); }), 1u);
}

TEST_F(SystemAudioStreamTest, NoServerMeansNoAudioSaidOnce) {
    PrivatePulse pulse;
    pulse.stop();
    auto peer = std::make_shared<FakeSystemAudioPeer>();
    SystemAudioStream stream(peer);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error = stream.start();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("PulseAudio"), std::string::npos) << *error;
    }
    std::size_t said = 0;
    for (const auto& record : log_->records()) said += record.message.find("system audio unavailable") != std::string::npos;
    EXPECT_EQ(said, 1u);
    // No epoch is left open.
    EXPECT_EQ(peer->withLock([](FakeSystemAudioPeer& p) { return p.endedEpochs; }), (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
