#include "foundation/Platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace qvsip {
namespace {
namespace platform_test_posix {

TEST(PlatformPosix, LevelsSetNiceNeverRealTime) {
    EXPECT_STREQ(platformName(), "Linux");
    std::thread worker([] {
        const auto self = static_cast<id_t>(::syscall(SYS_gettid));
        const int initialNice = ::getpriority(PRIO_PROCESS, self);
        for (int level : {2, 1, 0}) {
            SCOPED_TRACE(level);
            const bool accepted = setCurrentThreadPriority(level);
            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
            if (accepted) {
                const int nice = ::getpriority(PRIO_PROCESS, self);
                if (level == 0) {
                    EXPECT_EQ(nice, 0);
                } else {
                    EXPECT_LT(nice, 0);
                }
            }
        }
        // Back to normal is allowed whenever the run did not start niced.
        if (initialNice <= 0) {
            EXPECT_TRUE(setCurrentThreadPriority(0));
        }
    });
    worker.join();
}

}  // namespace platform_test_posix
}  // namespace
}  // namespace qvsip
