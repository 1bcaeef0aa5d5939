#include "engine/audio/WasapiAudioDevice.h"

#include "engine/audio/WasapiStreamSetup.h"

namespace qvsoftphone {

namespace {

// What the WASAPI device is where there are no Windows audio endpoints: a
// device that never starts, saying why, like a Windows machine without any.
class NoEndpointsDevice final : public AudioDevice {
public:
    bool start(int, CaptureCallback, PlayoutCallback) override {
        if (messageHandler) messageHandler("WASAPI: no audio endpoints on this platform");
        return false;
    }
    void stop() override {}
    bool isRunning() const override { return false; }
    std::string name() const override { return detail::deviceName({}, {}); }
};

} // namespace

std::unique_ptr<AudioDevice> createWasapiAudioDevice(const AudioDeviceConfig&) {
    return std::make_unique<NoEndpointsDevice>();
}

std::unique_ptr<AudioDevice> createDefaultAudioDevice(const AudioDeviceConfig& config) {
    return createWasapiAudioDevice(config);
}

std::vector<std::string> listAudioDevices() {
    return {};
}

} // namespace qvsoftphone
