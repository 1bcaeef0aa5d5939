#include "media/MediaTimerResolution.h"

#include <gtest/gtest.h>

using namespace qvsip;

TEST(MediaTimerResolution, RaisesWhileHeldAndNests) {
    MediaTimerResolution outer;
    EXPECT_TRUE(outer.raised());
    {
        // Every RTP worker holds one; they nest and release independently.
        MediaTimerResolution inner;
        EXPECT_TRUE(inner.raised());
    }
    EXPECT_TRUE(outer.raised());
}
