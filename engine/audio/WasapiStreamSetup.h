#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The arithmetic and texts of opening one WASAPI stream, apart from COM so
// that both builds test them.
namespace qvsoftphone::detail {

enum class MixSampleFormat { F32 = 0, S16 = 1, S32 = 2 };

inline constexpr uint16_t kFormatPcm = 1;
inline constexpr uint16_t kFormatFloat = 3;
inline constexpr uint16_t kFormatExtensible = 0xFFFE;

// The sample format of an endpoint's mix format: formatTag of the format
// record, the tag carried by the extensible record's sub-format (0 when it is
// none of the standard ones) and the container size in bits. Empty for what
// the converters cannot take ("unsupported mix format").
std::optional<MixSampleFormat> mixSampleFormat(uint16_t formatTag, uint16_t subFormatTag, uint16_t bitsPerSample);

// Speaker positions of a mix format's channel mask (WAVEFORMATEXTENSIBLE):
// the frame's channels take the mask's set bits in ascending order.
inline constexpr uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr uint32_t kSpeakerFrontRight = 0x2;
inline constexpr uint32_t kSpeakerFrontCenter = 0x4;
inline constexpr uint32_t kSpeakerLowFrequency = 0x8;

// Which channels of the endpoint carry the engine's mono voice, one flag per
// channel. Where mixers put a mono source: the front left and right where the
// mask has them (at full level each, as on a stereo headset), else the front
// centre, else every positioned channel but the subwoofer's; never the
// subwoofer, the back or the sides beside a front speaker. Without positions
// (mask 0): the first channel and, where there is one, the second.
std::vector<bool> voiceChannels(uint32_t channelMask, uint32_t channels);

// "f32", "s16" or "s32".
const char* mixSampleFormatName(MixSampleFormat format);

// The shared-mode engine period for the wanted milliseconds: rounded up to a
// multiple of the fundamental period, then kept within minimum .. maximum.
// All in frames; the fundamental is not 0.
uint32_t sharedModePeriodFrames(int periodMs, uint32_t deviceRate, uint32_t fundamental, uint32_t minimum,
                                uint32_t maximum);

// The classic path's period: the device's default period (100 ns units) in frames.
uint32_t devicePeriodFrames(int64_t defaultPeriod, uint32_t deviceRate);

// The classic path's buffer duration in 100 ns units: two engine periods.
int64_t classicBufferDuration(int periodMs);

// The stream's latency: its buffer plus the stream latency (100 ns units).
uint32_t streamLatencyMs(uint32_t bufferFrames, uint32_t deviceRate, int64_t streamLatency);

// The description of an open stream, for example
// capture "Microphone" 48000 Hz x2 f32, period 10 ms (IAudioClient3), buffer 22.6667 ms
std::string describeStream(bool capture, const std::string& friendlyName, uint32_t deviceRate, uint32_t channels,
                           MixSampleFormat format, uint32_t periodFrames, bool audioClient3, uint32_t bufferFrames);

// Why a running stream ended: "capture device removed" for an invalidated
// device, else "capture error " and the code; "playout" for the render side.
std::string streamFailureReason(bool capture, uint32_t hresult);

// What a start reports of its streams' first opens: "" when both opened, else
// "WASAPI: " and each error that is not empty, capture's first.
std::string startMessage(const std::string& captureError, const std::string& playoutError);

// "WASAPI", then "; " and each stream's description that is not empty.
std::string deviceName(const std::string& captureDescription, const std::string& playoutDescription);

} // namespace qvsoftphone::detail
