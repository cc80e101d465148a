/*
 * Checks that the compatibility switch reads as off unless the loaded store holds a true Boolean,
 * and that set() changes both the shared value and the given store.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(VideoEncoderCompatibility, LoadsSavesAndDefaultsToOff) {
    MemoryDefaults defaults;
    VideoEncoderCompatibility::load(defaults);
    EXPECT_FALSE(VideoEncoderCompatibility::stored());
    defaults.set(VideoEncoderCompatibility::defaultsKey, std::string("yes"));  // not a Boolean
    VideoEncoderCompatibility::load(defaults);
    EXPECT_FALSE(VideoEncoderCompatibility::stored());
    VideoEncoderCompatibility::set(true, defaults);
    EXPECT_TRUE(VideoEncoderCompatibility::stored());
    const auto saved = defaults.value(VideoEncoderCompatibility::defaultsKey);
    ASSERT_TRUE(saved && std::holds_alternative<bool>(*saved));
    EXPECT_TRUE(std::get<bool>(*saved));
    // This store starts with true, so reading false after set() and a fresh load() shows that the
    // saved value was changed too, not just the one in memory.
    MemoryDefaults fresh;
    fresh.set(VideoEncoderCompatibility::defaultsKey, true);
    VideoEncoderCompatibility::set(false, fresh);
    VideoEncoderCompatibility::load(fresh);
    EXPECT_FALSE(VideoEncoderCompatibility::stored());
}

}  // namespace
}  // namespace morlane
