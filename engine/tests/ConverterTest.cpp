#include "engine/audio/CaptureConverter.h"
#include "engine/audio/PlayoutConverter.h"
#include "engine/audio/SampleScaling.h"
#include "engine/audio/WasapiStreamSetup.h"

#include "SignalAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qvsoftphone {
namespace {
namespace converter_test {

// Everything the capture callback received, block by block.
struct Blocks {
    std::vector<std::vector<short>> blocks;
    CaptureConverter::Callback callback() {
        return [this](const short* pcm, size_t n) { blocks.emplace_back(pcm, pcm + n); };
    }
    std::vector<short> samples() const {
        std::vector<short> all;
        for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

struct ScaleCase {
    float in;
    short s16;
    int32_t s32;
};

constexpr ScaleCase kScaleCases[] = {
    {1.0f, 32767, 2147483647},
    {-1.0f, -32768, -2147483647},
    {2.5f, 32767, 2147483647},
    {-3.0f, -32768, -2147483647},
    {0.0f, 0, 0},
    {0.5f, 16384, 1073741824},
    {-0.5f, -16384, -1073741824},
    {1.0f / 65536, 0, 32768},  // 0.5 of a 16-bit step rounds to even
    {3.0f / 65536, 2, 98304},
};

TEST(SampleScaling, RoundsAndSaturates) {
    for (const auto& c : kScaleCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toS16(c.in), c.s16);
        EXPECT_EQ(toS32(c.in), c.s32);
    }
}

TEST(CaptureConverter, FullScaleFloatGivesTheExtremes) {
    Blocks got;
    CaptureConverter c(8000, 1, 8000, 4, got.callback());
    const float in[] = {1.0f, -1.0f, 0.25f, -0.25f};
    c.pushF32(in, 4);
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], (std::vector<short>{32767, -32768, 8192, -8192}));
}

struct DownMixCase {
    const char* name;
    int channels;
    std::vector<double> gains;  // of the tone in each channel
    double level;               // of the tone in the engine's blocks
};

// A microphone on one channel of a stereo endpoint, channels in opposite
// phase, a pair of copies, a louder second microphone: the voice keeps its
// level, as the loudest channel carries it.
const DownMixCase kDownMixCases[] = {
    {"mono", 1, {0.5}, 0.5},
    {"left only", 2, {0.5, 0}, 0.5},
    {"right only", 2, {0, 0.5}, 0.5},
    {"opposite phase", 2, {0.5, -0.5}, 0.5},
    {"copies", 2, {0.5, 0.5}, 0.5},
    {"louder second microphone", 4, {0.1, 0.5, 0, 0.05}, 0.5},
};

TEST(CaptureConverter, TheLoudestChannelCarriesTheVoiceTable) {
    for (const auto& c : kDownMixCases) {
        SCOPED_TRACE(c.name);
        const int rate = 48000;
        Blocks got;
        CaptureConverter converter(rate, c.channels, 8000, 80, got.callback());
        const auto tone = test::sine(1000, rate, static_cast<size_t>(rate), 1.0);
        const auto channels = static_cast<size_t>(c.channels);
        std::vector<float> frames;
        for (float x : tone)
            for (size_t ch = 0; ch < channels; ++ch) frames.push_back(static_cast<float>(x * c.gains[ch]));
        for (size_t i = 0; i < tone.size(); i += 480)
            converter.pushF32(frames.data() + i * channels, std::min<size_t>(480, tone.size() - i));
        const auto pcm = got.samples();
        ASSERT_GE(pcm.size(), 7000u);
        const auto fit = test::fitSine(pcm, 800, pcm.size() - 80, 1000, 8000, 1.0 / 32768);
        EXPECT_NEAR(fit.amplitude, c.level, 0.01);
        EXPECT_GT(fit.snrDb(), 55.0);
    }
}

// Two microphones of one endpoint hear the voice with different delays; the
// person turns to the second one, whose level rises smoothly. The change of
// channel may not step from one waveform to the other between two samples:
// that step is a click in the far end's ear.
TEST(CaptureConverter, TakingAnotherChannelDoesNotClick) {
    const int rate = 48000;
    const double pi = std::acos(-1.0);
    Blocks got;
    CaptureConverter converter(rate, 2, 8000, 80, got.callback());
    const size_t total = 3 * static_cast<size_t>(rate);
    std::vector<float> frames;
    for (size_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double rise = std::clamp(t - 1.0, 0.0, 1.0);
        frames.push_back(static_cast<float>(0.3 * std::sin(2 * pi * 300 * t)));
        frames.push_back(static_cast<float>((0.02 + 0.78 * rise) * std::sin(2 * pi * 300 * t + pi / 2)));
    }
    for (size_t i = 0; i < total; i += 480) converter.pushF32(frames.data() + i * 2, 480);
    const auto pcm = got.samples();
    ASSERT_GE(pcm.size(), 23000u);
    // The second microphone carries the voice in the end ...
    const auto fit = test::fitSine(pcm, pcm.size() - 4000, pcm.size() - 80, 300, 8000, 1.0 / 32768);
    EXPECT_NEAR(fit.amplitude, 0.8, 0.01);
    // ... and no two samples lie further apart than a 300 Hz tone of 0.8
    // moves in one sample (0.19 of full scale).
    int step = 0;
    for (size_t i = 1; i < pcm.size(); ++i) step = std::max(step, std::abs(pcm[i] - pcm[i - 1]));
    EXPECT_LE(step, static_cast<int>(0.2 * 32768));
}

TEST(CaptureConverter, SixteenBitPassesExactlyAtEqualRates) {
    Blocks got;
    CaptureConverter c(8000, 1, 8000, 5, got.callback());
    const int16_t in[] = {0, 1, -1, 32767, -32768, 12345, -23456, 2, -2, 100};
    c.pushS16(in, 10);
    EXPECT_EQ(got.samples(), std::vector<short>(std::begin(in), std::end(in)));
}

TEST(CaptureConverter, ThirtyTwoBitKeepsItsTopSixteenBits) {
    Blocks got;
    CaptureConverter c(8000, 2, 8000, 3, got.callback());
    // Both channels alike, as 24-bit samples left-justified in 32 bits are.
    const int32_t in[] = {INT32_MIN, INT32_MIN, 0x7fff0000, 0x7fff0000, -(1 << 16), -(1 << 16)};
    c.pushS32(in, 3);
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], (std::vector<short>{-32768, 32767, -1}));
}

TEST(CaptureConverter, ShortPushesWaitForACompleteBlock) {
    Blocks got;
    CaptureConverter c(8000, 1, 8000, 80, got.callback());
    const std::vector<int16_t> in(50, 7);
    c.pushS16(in.data(), 50);
    EXPECT_TRUE(got.blocks.empty());
    c.pushS16(in.data(), 50);
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], std::vector<short>(80, 7));
    c.pushS16(in.data(), 10);
    ASSERT_EQ(got.blocks.size(), 1u);
    c.pushS16(in.data(), 50);  // 20 left + 10 + 50 = 80
    ASSERT_EQ(got.blocks.size(), 2u);
}

TEST(CaptureConverter, SilenceGivesZeros) {
    Blocks got;
    CaptureConverter c(48000, 2, 8000, 80, got.callback());
    c.pushSilence(4800);
    ASSERT_FALSE(got.blocks.empty());
    for (const auto& b : got.blocks) EXPECT_EQ(b, std::vector<short>(80, 0));
}

TEST(CaptureConverter, EmptyCallbackDropsBlocks) {
    CaptureConverter c(48000, 2, 8000, 80, {});
    const auto tone = test::sine(1000, 48000, 9600);
    std::vector<float> stereo;
    for (float x : tone) stereo.insert(stereo.end(), {x, x});
    c.pushF32(stereo.data(), tone.size());  // nothing to call; no crash
}

TEST(CaptureConverter, DeviceToneArrivesAsEngineTone) {
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        Blocks got;
        CaptureConverter c(rate, 2, 8000, 80, got.callback());
        const auto tone = test::sine(1000, rate, static_cast<size_t>(rate));
        std::vector<float> stereo;
        for (float x : tone) stereo.insert(stereo.end(), {x, x});
        const size_t packet = static_cast<size_t>(rate / 100);
        for (size_t i = 0; i < tone.size(); i += packet) c.pushF32(stereo.data() + 2 * i, std::min(packet, tone.size() - i));
        for (const auto& b : got.blocks) ASSERT_EQ(b.size(), 80u);
        // A second in, a second out, minus the filter's look-ahead.
        EXPECT_GE(got.blocks.size(), 98u);
        EXPECT_LE(got.blocks.size(), 100u);
        const auto pcm = got.samples();
        const auto fit = test::fitSine(pcm, 800, pcm.size() - 80, 1000, 8000, 1.0 / 32768);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
        EXPECT_GT(fit.snrDb(), 60.0);
    }
}

TEST(PlayoutConverter, BlocksFillEveryChannelAtEqualRates) {
    short next = 0;
    PlayoutConverter p(8000, 2, 8000, 4, [&](short* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = next++ == 0 ? -32768 : static_cast<short>(next * 1000);
    });
    float f[12];
    p.pullF32(f, 6);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], -1.0f);
    EXPECT_EQ(f[2], 2000.0f / 32768);
    EXPECT_EQ(f[3], 2000.0f / 32768);
    EXPECT_EQ(f[10], 6000.0f / 32768);
    EXPECT_EQ(f[11], 6000.0f / 32768);
    int16_t s[4];
    p.pullS16(s, 2);  // the rest of the second block: 7000 and 8000
    EXPECT_EQ((std::vector<int16_t>(s, s + 4)), (std::vector<int16_t>{7000, 7000, 8000, 8000}));
    int32_t w[1];
    PlayoutConverter mono(8000, 1, 8000, 1, [](short* out, size_t) { out[0] = 32767; });
    mono.pullS32(w, 1);
    EXPECT_EQ(w[0], static_cast<int32_t>(std::lrint(32767.0 / 32768 * 2147483647.0)));
}

TEST(PlayoutConverter, NoCallbackPlaysSilence) {
    PlayoutConverter p(48000, 2, 8000, 80, {});
    std::vector<float> frames(2 * 480, 1.0f);
    p.pullF32(frames.data(), 480);
    for (float x : frames) EXPECT_EQ(x, 0.0f);
}

TEST(PlayoutConverter, AsksForBlocksAsTheDeviceConsumes) {
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        int calls = 0;
        PlayoutConverter p(rate, 2, 8000, 80, [&](short* out, size_t n) {
            ++calls;
            std::fill(out, out + n, short{0});
        });
        std::vector<int16_t> frames(2 * 1000);
        const size_t period = static_cast<size_t>(rate / 100);
        for (int i = 0; i < 100; ++i) p.pullS16(frames.data(), period);
        // A second of device frames takes a second of blocks plus the look-ahead.
        EXPECT_GE(calls, 100);
        EXPECT_LE(calls, 102);
    }
}

TEST(PlayoutConverter, EngineToneArrivesAsDeviceTone) {
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        const auto tone = test::sine(1000, 8000, 8000);
        size_t at = 0;
        PlayoutConverter p(rate, 2, 8000, 80, [&](short* out, size_t n) {
            for (size_t i = 0; i < n; ++i, ++at) out[i] = at < tone.size() ? toS16(tone[at]) : 0;
        });
        std::vector<float> left;
        std::vector<float> frames(2 * 480);
        const size_t period = static_cast<size_t>(rate / 100);
        for (int i = 0; i < 95; ++i) {
            p.pullF32(frames.data(), period);
            for (size_t k = 0; k < period; ++k) {
                ASSERT_EQ(frames[2 * k], frames[2 * k + 1]);
                left.push_back(frames[2 * k]);
            }
        }
        const auto fit = test::fitSine(left, left.size() / 10, left.size() - 100, 1000, rate);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
        EXPECT_GT(fit.snrDb(), 60.0);
    }
}

struct SurroundCase {
    const char* name;
    uint32_t mask;
    int channels;
    std::vector<double> levels;  // of a 0.5 tone, per channel
};

// The level of the voice in each channel of 5.1 and 7.1 endpoints (FL FR FC
// LFE, then back or side, then side): the front pair only.
const SurroundCase kSurroundCases[] = {
    {"stereo", 0x3, 2, {0.5, 0.5}},
    {"5.1", 0x3F, 6, {0.5, 0.5, 0, 0, 0, 0}},
    {"5.1 side", 0x60F, 6, {0.5, 0.5, 0, 0, 0, 0}},
    {"7.1", 0x63F, 8, {0.5, 0.5, 0, 0, 0, 0, 0, 0}},
};

TEST(PlayoutConverter, SurroundEndpointsPlayTheVoiceFromTheFrontPair) {
    const int rate = 48000;
    for (const auto& c : kSurroundCases) {
        SCOPED_TRACE(c.name);
        const auto tone = test::sine(1000, 8000, 8000);
        size_t at = 0;
        const auto channels = static_cast<size_t>(c.channels);
        PlayoutConverter p(rate, c.channels, 8000, 80, [&](short* out, size_t n) {
            for (size_t i = 0; i < n; ++i, ++at) out[i] = at < tone.size() ? toS16(tone[at]) : 0;
        }, detail::voiceChannels(c.mask, channels));
        std::vector<std::vector<float>> perChannel(channels);
        std::vector<float> frames(channels * 480);
        for (int i = 0; i < 95; ++i) {
            p.pullF32(frames.data(), 480);
            for (size_t k = 0; k < 480; ++k)
                for (size_t ch = 0; ch < channels; ++ch) perChannel[ch].push_back(frames[k * channels + ch]);
        }
        for (size_t ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            const auto& x = perChannel[ch];
            if (c.levels[ch] == 0) {
                EXPECT_EQ(*std::max_element(x.begin(), x.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }),
                          0.0f);
                continue;
            }
            const auto fit = test::fitSine(x, x.size() / 10, x.size() - 100, 1000, rate);
            EXPECT_NEAR(fit.amplitude, c.levels[ch], 0.01);
        }
    }
}

TEST(Converters, RoundTripThroughTheDeviceRateKeepsATone) {
    const auto tone = test::sine(1000, 8000, 16000);
    size_t at = 0;
    PlayoutConverter p(48000, 2, 8000, 80, [&](short* out, size_t n) {
        for (size_t i = 0; i < n; ++i, ++at) out[i] = at < tone.size() ? toS16(tone[at]) : 0;
    });
    Blocks got;
    CaptureConverter c(48000, 2, 8000, 80, got.callback());
    std::vector<float> frames(2 * 480);
    for (int i = 0; i < 190; ++i) {
        p.pullF32(frames.data(), 480);
        c.pushF32(frames.data(), 480);
    }
    const auto pcm = got.samples();
    ASSERT_GE(pcm.size(), 15000u);
    const auto fit = test::fitSine(pcm, 1000, 14000, 1000, 8000, 1.0 / 32768);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.02);
    EXPECT_GT(fit.snrDb(), 55.0);
}

}  // namespace converter_test
} // namespace
} // namespace qvsoftphone
