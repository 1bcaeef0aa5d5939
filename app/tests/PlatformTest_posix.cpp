#include "app/platform/DataFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace velphone {
namespace {
namespace platform_test_posix {

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PlatformFolders, FollowTheEnvironment) {
    {
        ScopedEnv data("XDG_DATA_HOME", "/tmp/data");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(dataFolderPath(), "/tmp/data/Velmora Phone");
        EXPECT_EQ(recordingsFolderPath(), "/home/u/Documents/Velmora Phone/Recordings");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(dataFolderPath(), "/home/u/.local/share/Velmora Phone");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(dataFolderPath(), "");
        EXPECT_EQ(recordingsFolderPath(), "");
    }
}

}  // namespace platform_test_posix
} // namespace
} // namespace velphone
