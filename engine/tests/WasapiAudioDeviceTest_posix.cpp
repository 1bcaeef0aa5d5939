/*
 * Starts the default audio device where there are no endpoints and checks that the failure shows
 * both as a false return and as a message to the handler, with the device left idle.
 */
#include "engine/audio/WasapiAudioDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsoftphone {
namespace {
namespace wasapi_audio_device_test_posix {

// Without Windows endpoints the default device refuses to start and says why.
TEST(WasapiAudioDevice, NoEndpointsHereIsAClearError) {
    auto device = createDefaultAudioDevice(AudioDeviceConfig{});
    ASSERT_NE(device, nullptr);
    std::vector<std::string> messages;
    device->messageHandler = [&](const std::string& text) { messages.push_back(text); };
    EXPECT_FALSE(device->start(8000, [](const short*, size_t) {}, [](short*, size_t) {}));
    EXPECT_FALSE(device->isRunning());
    // Comparing the whole vector also fails if the error is reported twice.
    EXPECT_EQ(messages, std::vector<std::string>{"WASAPI: no audio endpoints on this platform"});
    EXPECT_EQ(device->name(), "WASAPI");
    device->stop();
    EXPECT_TRUE(listAudioDevices().empty());
}

}  // namespace wasapi_audio_device_test_posix
} // namespace
} // namespace qvsoftphone
