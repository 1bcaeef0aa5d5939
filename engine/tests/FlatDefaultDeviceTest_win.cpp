// softphoneCreate on Windows: the engine makes the WASAPI device when audio
// is first wanted (the tests run with a loopback-only sound server, which
// gives Wine its endpoints).

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "engine/flat/Softphone.h"

namespace qvsoftphone {
namespace {
namespace flat_default_device_test_win {

TEST(FlatDefaultDevice, OpensTheWasapiDevice) {
    test::EventLog log;
    SoftphoneHandle* handle = softphoneCreate(&test::recordAudioEvents, &log);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(softphoneAudioTest(handle, 1, 0), 1);
    ASSERT_TRUE(log.waitFor("audioStarted"));
    const std::string description = log.of("audioStarted")[0].text;
    EXPECT_EQ(description.rfind("WASAPI; capture \"", 0), 0u) << description;
    EXPECT_EQ(log.count("audioError"), 0u);
    ASSERT_EQ(softphoneAudioTest(handle, 0, 0), 1);
    ASSERT_TRUE(log.waitFor("audioStarted", 2));
    EXPECT_EQ(log.of("audioStarted")[1].text, "");
    softphoneDestroy(handle);
}

}  // namespace flat_default_device_test_win
} // namespace
} // namespace qvsoftphone
