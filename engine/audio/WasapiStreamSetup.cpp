#include "engine/audio/WasapiStreamSetup.h"

#include "foundation/Platform.h"

#include <algorithm>
#include <cstdio>

namespace qvsoftphone::detail {

namespace {

constexpr uint32_t kDeviceInvalidated = 0x88890004u;  // AUDCLNT_E_DEVICE_INVALIDATED

std::string general(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

std::optional<MixSampleFormat> mixSampleFormat(uint16_t formatTag, uint16_t subFormatTag, uint16_t bitsPerSample) {
    const uint16_t tag = formatTag == kFormatExtensible ? subFormatTag : formatTag;
    if (tag == kFormatFloat && bitsPerSample == 32) return MixSampleFormat::F32;
    if (tag == kFormatPcm && bitsPerSample == 16) return MixSampleFormat::S16;
    if (tag == kFormatPcm && bitsPerSample == 32) return MixSampleFormat::S32;
    return std::nullopt;
}

std::vector<bool> voiceChannels(uint32_t channelMask, uint32_t channels) {
    std::vector<bool> voice(channels, false);
    if (channelMask == 0) {
        for (uint32_t c = 0; c < std::min<uint32_t>(channels, 2); ++c) voice[c] = true;
        return voice;
    }
    // The position of each channel; 0 for channels the mask does not place.
    std::vector<uint32_t> positions(channels, 0);
    uint32_t next = 0;
    for (uint32_t bit = 1; bit != 0 && next < channels; bit <<= 1)
        if (channelMask & bit) positions[next++] = bit;
    auto carry = [&](auto wanted) {
        bool any = false;
        for (uint32_t c = 0; c < channels; ++c) {
            voice[c] = wanted(positions[c]);
            any = any || voice[c];
        }
        return any;
    };
    if (carry([](uint32_t p) { return p == kSpeakerFrontLeft || p == kSpeakerFrontRight; })) return voice;
    if (carry([](uint32_t p) { return p == kSpeakerFrontCenter; })) return voice;
    carry([](uint32_t p) { return p != 0 && p != kSpeakerLowFrequency; });
    return voice;
}

const char* mixSampleFormatName(MixSampleFormat format) {
    switch (format) {
    case MixSampleFormat::F32: return "f32";
    case MixSampleFormat::S16: return "s16";
    case MixSampleFormat::S32: return "s32";
    }
    return "f32";
}

uint32_t sharedModePeriodFrames(int periodMs, uint32_t deviceRate, uint32_t fundamental, uint32_t minimum,
                                uint32_t maximum) {
    const uint64_t wanted = static_cast<uint64_t>(std::max(periodMs, 0)) * deviceRate / 1000;
    const uint64_t unit = std::max<uint32_t>(fundamental, 1);
    const uint64_t rounded = (wanted + unit - 1) / unit * unit;
    return static_cast<uint32_t>(std::max<uint64_t>(minimum, std::min<uint64_t>(rounded, maximum)));
}

uint32_t devicePeriodFrames(int64_t defaultPeriod, uint32_t deviceRate) {
    return static_cast<uint32_t>(std::max<int64_t>(defaultPeriod, 0) * deviceRate / 10000000);
}

int64_t classicBufferDuration(int periodMs) {
    return static_cast<int64_t>(periodMs) * 20000;
}

uint32_t streamLatencyMs(uint32_t bufferFrames, uint32_t deviceRate, int64_t streamLatency) {
    const uint64_t buffer = deviceRate == 0 ? 0 : static_cast<uint64_t>(bufferFrames) * 1000 / deviceRate;
    return static_cast<uint32_t>(buffer + static_cast<uint64_t>(std::max<int64_t>(streamLatency, 0) / 10000));
}

std::string describeStream(bool capture, const std::string& friendlyName, uint32_t deviceRate, uint32_t channels,
                           MixSampleFormat format, uint32_t periodFrames, bool audioClient3, uint32_t bufferFrames) {
    const double rate = deviceRate == 0 ? 1.0 : static_cast<double>(deviceRate);
    std::string text = capture ? "capture" : "playout";
    text += " \"" + friendlyName + "\" " + std::to_string(deviceRate) + " Hz x" + std::to_string(channels) + " ";
    text += mixSampleFormatName(format);
    text += ", period " + general(periodFrames * 1000.0 / rate) + " ms";
    if (audioClient3) text += " (IAudioClient3)";
    text += ", buffer " + general(bufferFrames * 1000.0 / rate) + " ms";
    return text;
}

std::string streamFailureReason(bool capture, uint32_t hresult) {
    const std::string direction = capture ? "capture" : "playout";
    if (hresult == kDeviceInvalidated) return direction + " device removed";
    return direction + " error " + qvsip::hexString(hresult);
}

std::string startMessage(const std::string& captureError, const std::string& playoutError) {
    if (captureError.empty() && playoutError.empty()) return {};
    if (captureError.empty() || playoutError.empty()) return "WASAPI: " + captureError + playoutError;
    return "WASAPI: " + captureError + "; " + playoutError;
}

std::string deviceName(const std::string& captureDescription, const std::string& playoutDescription) {
    std::string name = "WASAPI";
    for (const auto* description : {&captureDescription, &playoutDescription})
        if (!description->empty()) name += "; " + *description;
    return name;
}

} // namespace qvsoftphone::detail
