#include "foundation/Platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

namespace qvsip {
namespace {
namespace platform_test_win {

TEST(PlatformWindows, LevelsMapToThreadPriorities) {
    EXPECT_STREQ(platformName(), "Windows");
    std::thread worker([] {
        struct Case { int level; int priority; };
        for (Case c : {Case{2, THREAD_PRIORITY_TIME_CRITICAL}, Case{1, THREAD_PRIORITY_HIGHEST},
                       Case{0, THREAD_PRIORITY_NORMAL}, Case{-3, THREAD_PRIORITY_NORMAL}}) {
            SCOPED_TRACE(c.level);
            if (setCurrentThreadPriority(c.level)) {
                EXPECT_EQ(GetThreadPriority(GetCurrentThread()), c.priority);
            }
        }
    });
    worker.join();
}

}  // namespace platform_test_win
}  // namespace
}  // namespace qvsip
