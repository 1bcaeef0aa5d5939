#include "engine/audio/WasapiStreamSetup.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvsoftphone::detail {
namespace {
namespace wasapi_stream_setup_test {

struct FormatCase {
    uint16_t tag;
    uint16_t subTag;
    uint16_t bits;
    std::optional<MixSampleFormat> format;
};

constexpr FormatCase kFormatCases[] = {
    {kFormatFloat, 0, 32, MixSampleFormat::F32},
    {kFormatExtensible, kFormatFloat, 32, MixSampleFormat::F32},
    {kFormatPcm, 0, 16, MixSampleFormat::S16},
    {kFormatExtensible, kFormatPcm, 16, MixSampleFormat::S16},
    {kFormatPcm, 0, 32, MixSampleFormat::S32},
    {kFormatExtensible, kFormatPcm, 32, MixSampleFormat::S32},  // also 24 valid bits in 32
    {kFormatFloat, 0, 64, std::nullopt},
    {kFormatPcm, 0, 24, std::nullopt},
    {kFormatPcm, 0, 8, std::nullopt},
    {kFormatExtensible, 0, 32, std::nullopt},
    {kFormatExtensible, 0x92, 16, std::nullopt},
    {0x55, 0, 16, std::nullopt},
    {kFormatPcm, kFormatFloat, 32, MixSampleFormat::S32},  // a plain tag has no sub-format
};

struct VoiceCase {
    const char* name;
    uint32_t mask;
    uint32_t channels;
    std::vector<bool> voice;
};

// Speaker bits: FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20, BC 0x100,
// SL 0x200, SR 0x400.
const VoiceCase kVoiceCases[] = {
    {"mono", 0x4, 1, {true}},
    {"stereo", 0x3, 2, {true, true}},
    {"no positions, one channel", 0, 1, {true}},
    {"no positions, two channels", 0, 2, {true, true}},
    {"no positions, six channels", 0, 6, {true, true, false, false, false, false}},
    {"5.1 back", 0x3F, 6, {true, true, false, false, false, false}},
    {"5.1 side", 0x60F, 6, {true, true, false, false, false, false}},
    {"7.1", 0x63F, 8, {true, true, false, false, false, false, false, false}},
    {"quad", 0x33, 4, {true, true, false, false}},
    {"centre and subwoofer", 0xC, 2, {true, false}},
    {"3.1 without a front pair", 0x10C, 3, {true, false, false}},
    {"back pair only", 0x30, 2, {true, true}},
    {"subwoofer only", 0x8, 1, {false}},
    {"more channels than positions", 0x3, 4, {true, true, false, false}},
    {"more positions than channels", 0x3F, 2, {true, true}},
    {"front right alone", 0x2, 1, {true}},
};

TEST(WasapiStreamSetup, VoiceGoesWhereMixersPutAMonoSource) {
    for (const auto& c : kVoiceCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(voiceChannels(c.mask, c.channels), c.voice);
    }
}

TEST(WasapiStreamSetup, MixFormatsTheConvertersTake) {
    for (const auto& c : kFormatCases) {
        SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.subTag) + "/" + std::to_string(c.bits));
        EXPECT_EQ(mixSampleFormat(c.tag, c.subTag, c.bits), c.format);
    }
    EXPECT_STREQ(mixSampleFormatName(MixSampleFormat::F32), "f32");
    EXPECT_STREQ(mixSampleFormatName(MixSampleFormat::S16), "s16");
    EXPECT_STREQ(mixSampleFormatName(MixSampleFormat::S32), "s32");
}

struct PeriodCase {
    int periodMs;
    uint32_t rate;
    uint32_t fundamental;
    uint32_t minimum;
    uint32_t maximum;
    uint32_t frames;
};

constexpr PeriodCase kPeriodCases[] = {
    {10, 48000, 480, 480, 480 * 4, 480},
    {15, 48000, 480, 480, 480 * 4, 960},   // 720 rounded up to the fundamental
    {10, 44100, 448, 448, 448 * 4, 448},   // 441 rounded up
    {10, 48000, 128, 128, 4096, 512},      // 480 rounded up to 4 x 128
    {15, 48000, 480, 480, 480, 480},       // capped by the maximum
    {1, 48000, 32, 256, 4096, 256},        // raised to the minimum
    {0, 48000, 480, 480, 4800, 480},
    {10, 16000, 160, 160, 1600, 160},
};

TEST(WasapiStreamSetup, SharedModePeriodRoundsUpToTheFundamental) {
    for (const auto& c : kPeriodCases) {
        SCOPED_TRACE(std::to_string(c.periodMs) + " ms at " + std::to_string(c.rate));
        EXPECT_EQ(sharedModePeriodFrames(c.periodMs, c.rate, c.fundamental, c.minimum, c.maximum), c.frames);
    }
}

TEST(WasapiStreamSetup, ClassicPathTimes) {
    EXPECT_EQ(devicePeriodFrames(100000, 48000), 480u);  // 10 ms
    EXPECT_EQ(devicePeriodFrames(100000, 44100), 441u);
    EXPECT_EQ(devicePeriodFrames(101588, 44100), 448u);
    EXPECT_EQ(devicePeriodFrames(101587, 44100), 447u);  // truncated
    EXPECT_EQ(devicePeriodFrames(0, 48000), 0u);
    EXPECT_EQ(classicBufferDuration(10), 200000);  // two periods in 100 ns units
    EXPECT_EQ(classicBufferDuration(20), 400000);
    EXPECT_EQ(streamLatencyMs(1056, 48000, 100000), 22u + 10u);
    EXPECT_EQ(streamLatencyMs(882, 44100, 0), 20u);
    EXPECT_EQ(streamLatencyMs(882, 0, 0), 0u);
}

TEST(WasapiStreamSetup, StreamDescription) {
    EXPECT_EQ(describeStream(true, "Microphone (USB)", 48000, 2, MixSampleFormat::F32, 480, true, 1088),
              "capture \"Microphone (USB)\" 48000 Hz x2 f32, period 10 ms (IAudioClient3), buffer 22.6667 ms");
    EXPECT_EQ(describeStream(false, "Speakers", 44100, 2, MixSampleFormat::S16, 441, false, 882),
              "playout \"Speakers\" 44100 Hz x2 s16, period 10 ms, buffer 20 ms");
    EXPECT_EQ(describeStream(false, "", 44100, 1, MixSampleFormat::S32, 448, false, 1764),
              "playout \"\" 44100 Hz x1 s32, period 10.1587 ms, buffer 40 ms");
}

TEST(WasapiStreamSetup, FailureReasonsAndDeviceName) {
    EXPECT_EQ(streamFailureReason(true, 0x88890004u), "capture device removed");
    EXPECT_EQ(streamFailureReason(false, 0x88890004u), "playout device removed");
    EXPECT_EQ(streamFailureReason(false, 0x8889000Fu), "playout error 0x8889000f");
    EXPECT_EQ(streamFailureReason(true, 0x80004005u), "capture error 0x80004005");
    EXPECT_EQ(deviceName("capture \"a\"", "playout \"b\""), "WASAPI; capture \"a\"; playout \"b\"");
    EXPECT_EQ(deviceName("", "playout \"b\""), "WASAPI; playout \"b\"");
    EXPECT_EQ(deviceName("", ""), "WASAPI");
}

TEST(WasapiStreamSetup, StartMessageNamesEveryStreamThatFailed) {
    struct Case {
        const char* capture;
        const char* playout;
        const char* message;
    };
    const Case cases[] = {
        {"", "", ""},
        {"no capture device", "", "WASAPI: no capture device"},
        {"", "no playout device", "WASAPI: no playout device"},
        {"no capture device", "no playout device", "WASAPI: no capture device; no playout device"},
    };
    for (const auto& c : cases) EXPECT_EQ(startMessage(c.capture, c.playout), c.message) << c.capture << c.playout;
}

}  // namespace wasapi_stream_setup_test
} // namespace
} // namespace qvsoftphone::detail
