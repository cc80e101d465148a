/*
 * Walks one fake compression session through its whole life: a scripted creation failure, a
 * creation that works, property calls, two queued frames completed by hand, and invalidation. The
 * factory holds the script that decides the answers and a record for each create call, and the
 * test reads back through that record what the session was asked to do.
 */
#include <gtest/gtest.h>

#include "Platform/Video/FakeCompressionSession.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(FakeCompressionSession, AnswersFromItsScriptAndCompletesOnRequest) {
    FakeCompressionSessionFactory factory;
    // One status for two create calls: the first call uses it up, and the second finds none left
    // and succeeds with 0.
    factory.creationStatuses = {CompressionStatus::couldNotFindVideoEncoder};
    factory.script.setStatus[CompressionProperty::maxAllowedFrameQP] = CompressionStatus::propertyNotSupported;
    factory.script.hardwareStatus = CompressionStatus::propertyNotSupported;

    EncoderSpecification encoderSpecification;
    encoderSpecification.requireHardwareAcceleratedVideoEncoder = true;
    EXPECT_EQ(factory.create(encoderSpecification, 64, 64, VideoCodecType::hevc, {}).status, CompressionStatus::couldNotFindVideoEncoder);
    auto created = factory.create(encoderSpecification, 64, 32, VideoCodecType::h264, {});
    ASSERT_EQ(created.status, 0);
    // The failed create leaves a record too, so the working session's record is at index 1.
    ASSERT_EQ(factory.sessions.size(), 2u);
    auto& record = *factory.sessions[1];
    EXPECT_TRUE(record.encoderSpecification.requireHardwareAcceleratedVideoEncoder);
    EXPECT_EQ(record.width, 64);

    auto& session = *created.session;
    EXPECT_EQ(session.setProperty(CompressionProperty::realTime, true), 0);
    EXPECT_EQ(session.setProperty(CompressionProperty::maxAllowedFrameQP, std::int64_t{24}), CompressionStatus::propertyNotSupported);
    // The refused QP setting is recorded along with the accepted one, which makes two.
    ASSERT_EQ(record.properties.size(), 2u);
    // Starts filled so that the check below proves a failed copy empties it; an optional holding
    // false would still test as true.
    std::optional<PropertyValue> hardware = true;
    EXPECT_EQ(session.copyProperty(CompressionProperty::usingHardwareAcceleratedVideoEncoder, hardware),
              CompressionStatus::propertyNotSupported);
    EXPECT_FALSE(hardware);

    // The callbacks capture this by reference, so it has to outlive their completion.
    std::vector<std::pair<OSStatus, bool>> completions;
    FrameEncodeOptions key;
    key.forceKeyFrame = true;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(session.encodeFrame(PixelBuffer::make(64, 32, PixelFormat::bgra), i, 1, key,
                                      [&](OSStatus s, std::uint32_t, std::optional<CodedSample> sample) {
                                          completions.emplace_back(s, sample.has_value());
                                      }),
                  0);
    }
    EXPECT_TRUE(record.submitted.front().options.forceKeyFrame);
    EXPECT_TRUE(FakeCompressionSession::completeOldest(record, 0, 0, CodedSample{}));
    EXPECT_TRUE(FakeCompressionSession::completeOldest(record, -12911, 0, std::nullopt));
    // Two frames were queued and both are done, so a third completion finds nothing and reports
    // false.
    EXPECT_FALSE(FakeCompressionSession::completeOldest(record, 0, 0, std::nullopt));
    EXPECT_EQ(completions, (std::vector<std::pair<OSStatus, bool>>{{0, true}, {-12911, false}}));

    session.invalidate();
    EXPECT_TRUE(record.invalidated);
    EXPECT_EQ(session.encodeFrame(PixelBuffer::make(64, 32, PixelFormat::bgra), 3, 1, {},
                                  [](OSStatus, std::uint32_t, std::optional<CodedSample>) {}),
              CompressionStatus::invalidSession);
}

}  // namespace
