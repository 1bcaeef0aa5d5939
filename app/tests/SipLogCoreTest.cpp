#include "CoreTestHost.h"
#include "StoreTestSupport.h"

#include "app/core/PhoneCore.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velphone {
namespace {
namespace sip_log_core_test {

using storetest::StoreFolder;
constexpr uint64_t kLimit = SipLogFile::kLimit;

// A core over a data folder the test prepared, on a virtual device.
struct LogRig {
    explicit LogRig(bool logToFile, const std::function<void(const StoreFolder&)>& prepare = {}) {
        PhoneSettings settings;
        settings.logToFile = logToFile;
        PhoneStore(data.utf8()).saveSettings(settings);
        if (prepare) prepare(data);
        qvsip::Logger::instance().setEchoToStderr(false);
        core = std::make_unique<PhoneCore>(host, data.utf8(), softphoneCreateVirtual);
    }
    ~LogRig() {
        core.reset();
        qvsip::Logger::instance().setEchoToStderr(true);
    }
    std::string logs(const std::string& name) const { return joinPath(data.file("Logs"), name); }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) core->tick();
    }

    StoreFolder data;
    test::TestHost host;
    std::unique_ptr<PhoneCore> core;
};

void grow(const std::string& path, uint64_t size) {
    ASSERT_TRUE(createFolders(path.substr(0, path.find_last_of("/\\"))));
    std::ofstream out(std::filesystem::path(utf8ToWide(path)), std::ios::binary | std::ios::app);
    out << std::string(size, 'o');
}

TEST(SipLogCore, APathInTheLogsFolderOfTheData) {
    LogRig rig(false);
    EXPECT_EQ(rig.core->sipLogPath(), rig.logs("sip-log.txt"));
}

TEST(SipLogCore, ConstructionRotatesALargeLogAndOpensIt) {
    LogRig rig(true, [](const StoreFolder& data) { grow(joinPath(data.file("Logs"), "sip-log.txt"), kLimit + 1); });
    EXPECT_EQ(fileSize(rig.logs("sip-log.1.txt")), kLimit + 1);
    EXPECT_EQ(rig.core->currentNotice(), "");
    qvsip::Logger::instance().write(qvsip::LogLevel::Info, "UA", "a line for the new log");
    EXPECT_NE(readFileBytes(rig.logs("sip-log.txt")).value_or("").find("a line for the new log"), std::string::npos);
}

TEST(SipLogCore, ALogThatCannotBeWrittenGivesANotice) {
    LogRig rig(true, [](const StoreFolder& data) { ASSERT_TRUE(data.write("Logs", "not a folder")); });
    EXPECT_EQ(rig.core->currentNotice(), "Cannot write the SIP log");
    EXPECT_TRUE(rig.core->settings.logToFile);
}

TEST(SipLogCore, TheMinuteCheckRotatesOnlyWithTheSettingOn) {
    LogRig rig(false);
    grow(rig.logs("sip-log.txt"), kLimit + 10);
    rig.ticks(240);
    EXPECT_EQ(fileSize(rig.logs("sip-log.txt")), kLimit + 10);
    EXPECT_FALSE(fileSize(rig.logs("sip-log.1.txt")));

    rig.core->settings.logToFile = true;
    rig.core->applySipLogSetting();
    EXPECT_EQ(fileSize(rig.logs("sip-log.1.txt")), kLimit + 10);

    // Grown behind the logger's back: the periodic check moves it aside.
    grow(rig.logs("sip-log.txt"), kLimit + 20);
    rig.ticks(120);
    EXPECT_GT(fileSize(rig.logs("sip-log.1.txt")).value_or(0), kLimit + 19);
    EXPECT_LT(fileSize(rig.logs("sip-log.txt")).value_or(kLimit), kLimit);

    rig.core->settings.logToFile = false;
    rig.core->applySipLogSetting();
    qvsip::Logger::instance().write(qvsip::LogLevel::Info, "UA", "after switching off");
    EXPECT_EQ(readFileBytes(rig.logs("sip-log.txt")).value_or("").find("after switching off"), std::string::npos);
}

}  // namespace sip_log_core_test
} // namespace
} // namespace velphone
