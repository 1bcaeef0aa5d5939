/*
 * Checks sample rate conversion to and from 8 kHz on signals whose correct result is known in
 * advance: constants, sines and a sweep. A Resampler is set up by init, then fed blocks through
 * process, which appends the output they complete to the caller's vector. Output lags by
 * halfLength input samples and nothing drains it at the end, so the tests skip the rise or count
 * with that lag.
 */
#include "engine/audio/Resampler.h"

#include "SignalAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qvsoftphone {
namespace {
namespace resampler_test {

using test::db;
using test::fitSine;
using test::rms;
using test::sine;

// One resampler takes the input in blocks of chunk samples, the last possibly shorter, so its
// state carries from block to block. chunk must be above zero or the loop never ends. The result
// lacks the tail still waiting for later input.
std::vector<float> convert(int inRate, int outRate, const std::vector<float>& in, size_t chunk) {
    Resampler r;
    r.init(inRate, outRate, 12);
    std::vector<float> out;
    for (size_t i = 0; i < in.size(); i += chunk) r.process(in.data() + i, std::min(chunk, in.size() - i), out);
    return out;
}

struct FilterCase {
    int inRate;
    int outRate;
    bool passthrough;
    int halfLength;
    double latencyMs;
};

// Half lengths count input samples, so latency divides by the input rate: 79 at 48000 is about
// 1.65 ms, 14 at 8000 is 1.75 ms. Going down in rate lengthens the filter, going up keeps 14. A
// zero or negative rate falls back to passthrough.
constexpr FilterCase kFilterCases[] = {
    {48000, 8000, false, 79, 79 * 1000.0 / 48000},
    {8000, 48000, false, 14, 14 * 1000.0 / 8000},
    {44100, 8000, false, 72, 72 * 1000.0 / 44100},
    {8000, 44100, false, 14, 14 * 1000.0 / 8000},
    {16000, 8000, false, 27, 27 * 1000.0 / 16000},
    {8000, 8000, true, 0, 0},
    {0, 8000, true, 0, 0},
    {8000, -1, true, 0, 0},
};

TEST(Resampler, FilterLengthFollowsTheRates) {
    for (const auto& c : kFilterCases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
        Resampler r;
        r.init(c.inRate, c.outRate, 12);
        EXPECT_EQ(r.passthrough(), c.passthrough);
        EXPECT_EQ(r.halfLength(), c.halfLength);
        EXPECT_EQ(r.taps(), 2 * c.halfLength);
        EXPECT_DOUBLE_EQ(r.latencyMs(), c.latencyMs);
    }
}

TEST(Resampler, EqualRatesPassSamplesThroughUnchanged) {
    // 1e-7 would vanish in a 16-bit round trip, so equality shows the floats are not requantised.
    const std::vector<float> in = {0.25f, -1.0f, 0.999f, 0.0f, 1e-7f};
    EXPECT_EQ(convert(8000, 8000, in, 2), in);
}

constexpr int kPairs[][2] = {{48000, 8000}, {44100, 8000}, {16000, 8000}, {8000, 48000}, {8000, 44100}};

TEST(Resampler, ConstantInputComesOutAtTheSameLevel) {
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
        const std::vector<float> in(static_cast<size_t>(pair[0] / 5), 0.5f);  // 200 ms
        const auto out = convert(pair[0], pair[1], in, 97);
        Resampler r;
        r.init(pair[0], pair[1], 12);
        // Past the filter's rise (halfLength input samples) every phase has unit gain.
        const auto rise = static_cast<size_t>(std::ceil(r.halfLength() * static_cast<double>(pair[1]) / pair[0]));
        // For 48000 to 8000 the rise is 79 / 6, rounded up to 14 outputs; without this check the
        // loop below could pass on an empty range.
        ASSERT_GT(out.size(), rise + 100);
        for (size_t i = rise; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-5f) << i;
    }
}

TEST(Resampler, OutputStartsWithTheFilterRise) {
    Resampler r;
    r.init(48000, 8000, 12);
    std::vector<float> out;
    const std::vector<float> ones(80, 1.0f);
    // halfLength is 79 here: the output centred on sample 0 reaches to sample 79, so the 80th
    // sample releases it.
    r.process(ones.data(), ones.size() - 1, out);
    EXPECT_TRUE(out.empty());  // the first output needs halfLength samples past it
    r.process(ones.data(), 1, out);
    ASSERT_EQ(out.size(), 1u);
    // Centred on the first sample: the half of the window before it sees the
    // leading zeros.
    EXPECT_GT(out[0], 0.45f);
    EXPECT_LT(out[0], 0.65f);
    const std::vector<float> more(480, 1.0f);
    r.process(more.data(), more.size(), out);
    EXPECT_NEAR(out.back(), 1.0f, 1e-5f);
}

TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
        const auto in = test::sweep(100, pair[0] / 2.0 - 100, pair[0], static_cast<size_t>(pair[0] / 4));
        const auto whole = convert(pair[0], pair[1], in, in.size());
        for (size_t chunk : {1u, 7u, 80u, 441u, 480u}) {
            const auto pieces = convert(pair[0], pair[1], in, chunk);
            ASSERT_EQ(pieces.size(), whole.size()) << chunk;
            // Exact equality, not a tolerance: the arithmetic behind an output must not depend on
            // where the block boundaries fall.
            for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << chunk << " at " << i;
        }
    }
}

TEST(Resampler, OutputCountFollowsTheRateRatio) {
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
        Resampler r;
        r.init(pair[0], pair[1], 12);
        std::vector<float> out;
        const std::vector<float> second(static_cast<size_t>(pair[0]), 0.1f);
        r.process(second.data(), second.size(), out);
        // Output j sits at input j * in / out and needs the halfLength samples
        // past the input sample it falls on (give or take the phase rounding).
        const double step = static_cast<double>(pair[0]) / pair[1];
        // For 48000 to 8000, (48000 - 79) / 6 rounds up to 7987 outputs; the second call must
        // bring the total to 15987, as the lag is paid only once.
        const auto expected = static_cast<size_t>(std::ceil((pair[0] - r.halfLength()) / step));
        EXPECT_NEAR(static_cast<double>(out.size()), expected, 1.0);
        // A second of input later the output has advanced by a second.
        r.process(second.data(), second.size(), out);
        EXPECT_NEAR(static_cast<double>(out.size()), expected + pair[1], 1.0);
    }
}

TEST(Resampler, ResetForgetsTheInput) {
    Resampler r;
    r.init(44100, 8000, 12);
    const auto in = sine(1000, 44100, 4410);
    std::vector<float> first, second;
    r.process(in.data(), in.size(), first);
    r.reset();
    r.process(in.data(), in.size(), second);
    // Both runs must hold about 787 outputs; a stream that carried on would give about 800 the
    // second time.
    EXPECT_EQ(first, second);
}

// The filter's response, measured on sines: flat through the speech band,
// about -1.5 dB at 3.4 kHz, and what folds below 4 kHz from above 4.5 kHz at
// least 70 dB down when going to 8 kHz.
TEST(Resampler, ResponseOnSinesDownTo8000) {
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        auto gainDb = [&](double frequency) {
            const auto out = convert(rate, 8000, sine(frequency, rate, static_cast<size_t>(rate)), 480);
            // Cuts 50 ms of output at either end to leave out the rise. RMS counts everything that
            // remains, so an alias is caught wherever it folds to: 4500 Hz lands at 3500.
            const double outRms = rms(out, 400, out.size() - 400);
            return db(outRms / (0.5 / std::sqrt(2.0)));
        };
        for (const double f : {100.0, 300.0, 1000.0, 2000.0}) EXPECT_NEAR(gainDb(f), 0.0, 0.5) << f;
        EXPECT_NEAR(gainDb(3400), -1.5, 0.75);
        for (const double f : {4500.0, 5000.0, 6000.0, 7900.0, 12000.0, 20000.0}) EXPECT_LT(gainDb(f), -70.0) << f;
    }
}

TEST(Resampler, SineKeepsItsPurityBothWays) {
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
        const auto out = convert(pair[0], pair[1], sine(1000, pair[0], static_cast<size_t>(pair[0])), 160);
        const auto fit = fitSine(out, out.size() / 10, out.size() - out.size() / 10, 1000, pair[1]);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.06);
        EXPECT_GT(fit.snrDb(), 60.0);
    }
}

}  // namespace resampler_test
} // namespace
} // namespace qvsoftphone
