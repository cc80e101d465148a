/*
 * Checks when a changed screen counts as still, using a clock the test moves by hand.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Video/TextClarityContext.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(TextClarityContext, StillAfterHalfASecond) {
    double now = 100.0;
    // The clock reads now by reference, so advancing it replaces sleeping: 0.4 s is too early, 0.5
    // s is enough.
    TextClarityContext context(true, [&] { return now; });
    EXPECT_FALSE(context.isStill());  // never changed
    context.screenChanged();
    now += 0.4;
    EXPECT_FALSE(context.isStill());
    now += 0.1;
    EXPECT_TRUE(context.isStill());

    TextClarityContext disabled(false, [&] { return now; });
    disabled.screenChanged();
    now += 1;
    EXPECT_FALSE(disabled.isStill());
}

}  // namespace
