/*
 * Checks which status the software H.264 and HEVC sessions return when properties are set, and
 * whether their catalogs agree. One H.264 session is taken through its life in order: before
 * preparing, after preparing, and after invalidation. Separate HEVC sessions then show how the
 * chroma format and codec change what is offered.
 */
#include <gtest/gtest.h>

#include "Platform/Video/X264CompressionSession.hpp"
#include "Platform/Video/X265CompressionSession.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(SoftwareSessionProperties, StatusesFollowTheSessionVocabulary) {
    auto session = X264CompressionSession::make(320, 240);
    ASSERT_TRUE(session);
    struct Case {
        const char* key;
        PropertyValue value;
        OSStatus status;
    };
    // A known key with a value of the wrong type or out of range gives the parameter status:
    // maxAllowedFrameQP takes the integer 26 but refuses 0 and 26.0. An unknown key, or a
    // well-formed value this encoder cannot honour, such as an HEVC profile on H.264, gives
    // propertyNotSupported.
    const Case beforePrepare[] = {
        {CompressionProperty::realTime, true, 0},
        {CompressionProperty::realTime, std::int64_t{1}, CompressionStatus::parameter},
        {CompressionProperty::profileLevel, std::string("H264_High_5_1"), 0},
        {CompressionProperty::profileLevel, std::string("HEVC_Main_AutoLevel"), CompressionStatus::propertyNotSupported},
        {CompressionProperty::averageBitRate, std::int64_t{12}, CompressionStatus::parameter},
        {CompressionProperty::dataRateLimits, std::vector<double>{1000, 1, 2000}, CompressionStatus::parameter},
        {CompressionProperty::maxAllowedFrameQP, std::int64_t{26}, 0},
        {CompressionProperty::maxAllowedFrameQP, std::int64_t{0}, CompressionStatus::parameter},
        {CompressionProperty::maxAllowedFrameQP, 26.0, CompressionStatus::parameter},
        {CompressionProperty::enableLTR, true, 0},
        {CompressionProperty::enableLTR, std::int64_t{1}, CompressionStatus::parameter},
        {CompressionProperty::colorPrimaries, std::string(PixelAttachment::itu709), 0},
        {CompressionProperty::colorPrimaries, std::string("P3_D65"), CompressionStatus::propertyNotSupported},
        {"NoSuchProperty", true, CompressionStatus::propertyNotSupported},
    };
    // The rows run in order on one session, before the encoder is opened.
    for (const auto& c : beforePrepare) EXPECT_EQ(session->setProperty(c.key, c.value), c.status) << c.key;

    const auto catalog = session->supportedProperties();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->count(CompressionProperty::maxAllowedFrameQP), 1u);
    EXPECT_EQ(catalog->count(CompressionProperty::enableLTR), 1u);
    EXPECT_FALSE(catalog->at(CompressionProperty::profileLevel).supportedValues.empty());
    std::optional<PropertyValue> hardware;
    EXPECT_EQ(session->copyProperty(CompressionProperty::usingHardwareAcceleratedVideoEncoder, hardware), 0);
    // An empty optional never equals a value, so this also proves that copyProperty wrote one.
    EXPECT_EQ(hardware, PropertyValue(false));

    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    // The bit rate changes live; the profile is fixed once the encoder is open.
    EXPECT_EQ(session->setProperty(CompressionProperty::averageBitRate, std::int64_t{900'000}), 0);
    EXPECT_EQ(session->setProperty(CompressionProperty::profileLevel, std::string("H264_Main_4_0")),
              CompressionStatus::propertyNotSupported);
    session->invalidate();
    // The same key and value were accepted in the first row, so only the invalidation can explain
    // the new status.
    EXPECT_EQ(session->setProperty(CompressionProperty::realTime, true), CompressionStatus::invalidSession);

    // A 4:4:4 session offers the 4:4:4 profile; a 4:2:0 one does not.
    const auto full = X265CompressionSession::make(320, 240, true)->supportedProperties();
    // This refers into the catalog held by full, which must stay alive while the profiles are
    // searched.
    const auto& fullProfiles = full->at(CompressionProperty::profileLevel).supportedValues;
    EXPECT_NE(std::find(fullProfiles.begin(), fullProfiles.end(), ProfileLevel::hevcMain444Auto), fullProfiles.end());
    // HEVC has no long-term references here.
    EXPECT_EQ(X265CompressionSession::make(320, 240, false)->setProperty(CompressionProperty::enableLTR, true),
              CompressionStatus::propertyNotSupported);
    const auto main = X265CompressionSession::make(320, 240, false)->supportedProperties();
    // The catalog must leave out what setProperty refuses, so a caller can rely on it to learn
    // what to set.
    EXPECT_EQ(main->count(CompressionProperty::enableLTR), 0u);
    const auto& mainProfiles = main->at(CompressionProperty::profileLevel).supportedValues;
    EXPECT_EQ(std::find(mainProfiles.begin(), mainProfiles.end(), ProfileLevel::hevcMain444Auto), mainProfiles.end());
}

}  // namespace
