/*
 * Checks the call progress tones sample by sample at 8000 samples a second: on and off pattern,
 * frequencies, level, clipping and restart. reset picks a tone and returns it to its beginning;
 * each mix call then adds the next stretch of it to the caller's buffer, carrying position over
 * from the call before. Patterns are compared as strings with one character per 80 samples.
 */
#include "engine/core/ToneGenerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "EngineTestSupport.h"

namespace qvsoftphone {
namespace {
namespace tone_generator_test {

using test::goertzel;

std::vector<short> generate(ToneKind kind, size_t n, short base = 0) {
    // base fills the buffer beforehand, because mix adds to what is already there.
    ToneGenerator generator;
    generator.reset(kind);
    std::vector<short> out(n, base);
    // In 80-sample blocks, as the playout path calls it.
    for (size_t i = 0; i < n; i += 80) generator.mix(out.data() + i, std::min<size_t>(80, n - i));
    return out;
}

// Milliseconds of each 10 ms block that carry the tone, as a string of '1'
// (sound) and '0' (silence), one character per block.
std::string cadenceOf(const std::vector<short>& x) {
    std::string pattern;
    for (size_t i = 0; i + 80 <= x.size(); i += 80) {
        bool sound = false;
        // One nonzero sample is enough to mark the block, as a sine also passes through zero
        // within a burst.
        for (size_t k = i; k < i + 80; ++k) sound = sound || x[k] != 0;
        pattern.push_back(sound ? '1' : '0');
    }
    return pattern;
}

std::string blocks(char c, size_t count) {
    return std::string(count, c);
}

struct ToneCase {
    ToneKind kind;
    std::vector<std::pair<char, size_t>> cadence;  // blocks of 10 ms
    double frequency1;
    double frequency2;  // 0: single
    double amplitude;
};

const ToneCase kTones[] = {
    {ToneKind::Ringback, {{'1', 200}, {'0', 400}}, 440, 480, 0.12},
    {ToneKind::Ring, {{'1', 40}, {'0', 20}, {'1', 40}, {'0', 200}}, 400, 450, 0.25},
    {ToneKind::CallWaiting, {{'1', 30}, {'0', 970}}, 440, 0, 0.1},
};

TEST(ToneGenerator, CadenceFrequenciesAndLevelOfEachTone) {
    for (const auto& c : kTones) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::string period;
        for (const auto& [on, count] : c.cadence) period += blocks(on, count);
        // Two whole periods: the pattern repeats.
        const auto x = generate(c.kind, period.size() * 80 * 2);
        EXPECT_EQ(cadenceOf(x), period + period);

        // The first burst: its frequencies, and nothing at a neighbour.
        const size_t burst = c.cadence[0].second * 80;
        const std::vector<short> on(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(burst));
        // goertzel is compared with the squared amplitude of a single sine: 0.12 gives 0.0144 for
        // each ringback frequency.
        const double expected = c.amplitude * c.amplitude;
        EXPECT_NEAR(goertzel(on, c.frequency1), expected, expected * 0.05);
        if (c.frequency2 > 0) {
            EXPECT_NEAR(goertzel(on, c.frequency2), expected, expected * 0.05);
        }
        EXPECT_LT(goertzel(on, 1000), expected * 0.01);
        int peak = 0;
        for (short v : on) peak = std::max(peak, std::abs(static_cast<int>(v)));
        const double sines = c.frequency2 > 0 ? 2 : 1;
        // Two sines come into step within the burst, so the peak nears their sum: for ringback 2 *
        // 0.12 * 32767 is about 7864, with one step more allowed for rounding.
        EXPECT_LE(peak, static_cast<int>(sines * c.amplitude * 32767) + 1);
        EXPECT_GT(peak, static_cast<int>(sines * c.amplitude * 32767 * 0.95));
    }
}

TEST(ToneGenerator, NoneAddsNothing) {
    ToneGenerator generator;
    std::vector<short> x(800, 1234);
    generator.mix(x.data(), x.size());
    EXPECT_EQ(x, std::vector<short>(800, 1234));
}

TEST(ToneGenerator, SaturatesInsteadOfWrapping) {
    for (short base : {short{32700}, short{-32700}}) {
        SCOPED_TRACE(base);
        const auto x = generate(ToneKind::Ring, 800, base);
        bool clipped = false;
        for (short v : x) {
            // 32700 plus the ring's peak of about 16383 would wrap to about -16453. The sign alone
            // reveals that, because a trough only lowers 32700 to about 16317.
            EXPECT_EQ(v > 0, base > 0) << "wrapped";
            clipped = clipped || v == 32767 || v == -32768;
        }
        EXPECT_TRUE(clipped);
    }
}

TEST(ToneGenerator, ChangeRestartsAtCadenceStartWithZeroPhase) {
    ToneGenerator generator;
    generator.reset(ToneKind::Ring);
    // 12000 samples reach block 150, while the second burst ends at block 100. A position kept
    // across the reset would leave call waiting silent, since its beep covers only the first 30
    // blocks.
    std::vector<short> x(8000 * 3 / 2);  // 1.5 s into the ring: in its long pause
    generator.mix(x.data(), x.size());
    generator.reset(ToneKind::CallWaiting);
    EXPECT_EQ(generator.sampleIndex(), 0u);
    std::vector<short> fresh(80);
    generator.mix(fresh.data(), fresh.size());
    EXPECT_EQ(fresh, generate(ToneKind::CallWaiting, 80));
    EXPECT_EQ(fresh[0], 0);  // sin(0)
    EXPECT_NE(fresh[1], 0);
}

}  // namespace tone_generator_test
} // namespace
} // namespace qvsoftphone
