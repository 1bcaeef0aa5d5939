// softphoneCreate on a platform without Windows audio endpoints: the engine's
// default device refuses to start and the host hears why, in one report.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "engine/flat/Softphone.h"

namespace qvsoftphone {
namespace {
namespace flat_default_device_test_posix {

TEST(FlatDefaultDevice, RefusesWithAClearReason) {
    test::EventLog log;
    SoftphoneHandle* handle = softphoneCreate(&test::recordAudioEvents, &log);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(softphoneAudioTest(handle, 1, 0), 1);
    ASSERT_TRUE(log.waitFor("audioError"));
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "audioStarted");
    EXPECT_EQ(events[0].text, "");
    EXPECT_EQ(events[1].kind, "audioError");
    EXPECT_EQ(events[1].text, "audio device failed to start: WASAPI: no audio endpoints on this platform");
    softphoneDestroy(handle);
}

}  // namespace flat_default_device_test_posix
} // namespace
} // namespace qvsoftphone
