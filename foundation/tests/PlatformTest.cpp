#include "foundation/Platform.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qvsip {
namespace {
namespace platform_test {

TEST(Platform, Texts) {
    EXPECT_STREQ(stackVersion(), "5.0.0");
    const std::string name = platformName();
    EXPECT_TRUE(name == "Windows" || name == "Linux") << name;
}

TEST(Platform, PriorityChangesLeaveTheThreadRunning) {
    // A raise may be refused without privilege; the thread goes on either way.
    bool ran = false;
    std::thread worker([&] {
        for (int level : {2, 1, 0, 7}) setCurrentThreadPriority(level);
        ran = true;
    });
    worker.join();
    EXPECT_TRUE(ran);
}

}  // namespace platform_test
}  // namespace
}  // namespace qvsip
