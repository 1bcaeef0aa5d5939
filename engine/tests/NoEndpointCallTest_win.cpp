// A call on a Windows machine without audio endpoints (Wine without a sound
// server): the engine's own WASAPI device cannot start, yet the call sends
// its packets, and the host hears which device failed.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"

namespace qvsoftphone {
namespace {
namespace no_endpoint_call_test_win {

using namespace test;

TEST(WasapiNoEndpoint, ACallStillSendsSilenceAndTheReportNamesTheDevice) {
    auto events = std::make_shared<EventLog>();
    SoftphoneEngine engine(nullptr);
    engine.setListener(events);
    MediaPair media = MediaPair::make();
    EXPECT_TRUE(farEndHearsSilence(engine, media));
    ASSERT_TRUE(events->waitFor("audioError"));
    EXPECT_EQ(events->of("audioError")[0].text, "audio device failed to start: WASAPI: no capture device; no playout device");
    EXPECT_EQ(events->count("audioError"), 1u);
}

}  // namespace no_endpoint_call_test_win
} // namespace
} // namespace qvsoftphone
