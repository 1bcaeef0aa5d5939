// The rate conversion measured beside sox's very-high-quality "rate -v" on the
// same sines and sweeps, each way between the engine's 8 kHz and the usual
// endpoint rates. The figures are printed for both; the assertions hold ours
// to what a phone needs: flat to 2 kHz, about -1.5 dB at 3.4 kHz, what folds
// down from above 4.5 kHz at least 70 dB down, a 1 kHz sine above 60 dB SNR.

#include "engine/audio/CaptureConverter.h"
#include "engine/audio/PlayoutConverter.h"
#include "engine/audio/SampleScaling.h"

#include "SignalAnalysis.h"
#include "foundation/tests/PeerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qvsoftphone {
namespace {
namespace conversion_sox_peer_test {

using qvsip::test::PeerProcess;

constexpr const char* kSox = "/usr/bin/sox";

// Both ways through the engine's converters: down through the capture side
// (stereo frames in 10 ms packets), up through the playout side.
std::vector<float> ours(int inRate, int outRate, const std::vector<float>& in) {
    std::vector<float> out;
    if (outRate == 8000) {
        CaptureConverter capture(inRate, 2, 8000, 80, [&](const short* pcm, size_t n) {
            for (size_t i = 0; i < n; ++i) out.push_back(pcm[i] / 32768.0f);
        });
        std::vector<float> frames;
        const size_t packet = static_cast<size_t>(inRate / 100);
        for (size_t i = 0; i < in.size(); i += packet) {
            const size_t n = std::min(packet, in.size() - i);
            frames.clear();
            for (size_t k = 0; k < n; ++k) frames.insert(frames.end(), {in[i + k], in[i + k]});
            capture.pushF32(frames.data(), n);
        }
    } else {
        size_t at = 0;
        PlayoutConverter playout(outRate, 2, 8000, 80, [&](short* pcm, size_t n) {
            for (size_t i = 0; i < n; ++i, ++at) pcm[i] = at < in.size() ? toS16(in[at]) : 0;
        });
        const size_t period = static_cast<size_t>(outRate / 100);
        const size_t total = in.size() * static_cast<size_t>(outRate) / 8000;
        std::vector<float> frames(2 * period);
        for (size_t done = 0; done + period <= total; done += period) {
            playout.pullF32(frames.data(), period);
            for (size_t k = 0; k < period; ++k) out.push_back(frames[2 * k]);
        }
    }
    return out;
}

// The same through `sox -t f32 ... rate -v`, on raw 32-bit float files.
std::vector<float> sox(int inRate, int outRate, const std::vector<float>& in) {
    PeerProcess process("velmora-sox");
    const std::string input = process.folder() + "/in.f32", output = process.folder() + "/out.f32";
    {
        std::ofstream file(input, std::ios::binary);
        file.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * sizeof(float)));
    }
    if (!process.start(kSox, {"-t", "f32", "-r", std::to_string(inRate), "-c", "1", input, "-t", "f32",
                              output, "rate", "-v", std::to_string(outRate)}) ||
        process.wait() != 0) {
        ADD_FAILURE() << "sox failed: " << process.output();
        return {};
    }
    std::ifstream file(output, std::ios::binary | std::ios::ate);
    std::vector<float> out(static_cast<size_t>(file.tellg()) / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

struct Pair {
    int in;
    int out;
};
constexpr Pair kPairs[] = {{48000, 8000}, {44100, 8000}, {8000, 48000}, {8000, 44100}};

// The level of the output relative to a 0.5 sine input, in dB, away from the
// ends (filter rise and tail).
double levelDb(const std::vector<float>& out) {
    const size_t edge = out.size() / 10;
    return test::db(test::rms(out, edge, out.size() - edge) / (0.5 / std::sqrt(2.0)));
}

class SoxComparison : public testing::Test {
protected:
    void SetUp() override {
        if (!PeerProcess::installed(kSox)) GTEST_SKIP() << "sox is not installed";
    }
};

TEST_F(SoxComparison, PassbandAndSineSnrBothWays) {
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(std::to_string(pair.in) + " -> " + std::to_string(pair.out));
        std::printf("%d -> %d Hz        ours      sox\n", pair.in, pair.out);
        for (const double f : {300.0, 1000.0, 2000.0, 3000.0, 3400.0, 3800.0}) {
            const auto in = test::sine(f, pair.in, static_cast<size_t>(pair.in));
            const double mine = levelDb(ours(pair.in, pair.out, in));
            const double theirs = levelDb(sox(pair.in, pair.out, in));
            std::printf("  gain %5.0f Hz  %7.2f dB %7.2f dB\n", f, mine, theirs);
            if (f <= 2000) {
                EXPECT_NEAR(mine, 0.0, 0.5) << f;
            }
            if (f == 3400) {
                EXPECT_NEAR(mine, -1.5, 0.75);
            }
        }
        const auto in = test::sine(1000, pair.in, static_cast<size_t>(pair.in));
        auto snr = [&](const std::vector<float>& out) {
            const size_t edge = out.size() / 10;
            return test::fitSine(out, edge, out.size() - edge, 1000, pair.out).snrDb();
        };
        const double mine = snr(ours(pair.in, pair.out, in));
        const double theirs = snr(sox(pair.in, pair.out, in));
        std::printf("  SNR 1000 Hz   %7.1f dB %7.1f dB\n", mine, theirs);
        EXPECT_GT(mine, 60.0);
    }
}

TEST_F(SoxComparison, AliasesFromAboveHalfTheTargetRate) {
    for (const auto& pair : {kPairs[0], kPairs[1]}) {
        SCOPED_TRACE(pair.in);
        std::printf("%d -> 8000 Hz, what folds below 4 kHz:   ours      sox\n", pair.in);
        for (const double f : {4200.0, 4500.0, 5000.0, 6000.0, 7900.0, 10000.0, 15000.0, 21000.0}) {
            const auto in = test::sine(f, pair.in, static_cast<size_t>(pair.in));
            const double mine = levelDb(ours(pair.in, 8000, in));
            const double theirs = levelDb(sox(pair.in, 8000, in));
            std::printf("  tone %5.0f Hz                   %7.1f dB %7.1f dB\n", f, mine, theirs);
            if (f >= 4500) {
                EXPECT_LT(mine, -70.0) << f;
            }
        }
    }
}

// A sweep across the input band, its output level read in 20 ms windows: the
// whole response curve at once, aliases included.
TEST_F(SoxComparison, SweptToneResponse) {
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(std::to_string(pair.in) + " -> " + std::to_string(pair.out));
        const double top = pair.in / 2.0 * 0.95;
        const size_t count = static_cast<size_t>(pair.in) * 8;
        const auto in = test::sweep(50, top, pair.in, count);
        const auto mine = ours(pair.in, pair.out, in);
        const auto theirs = sox(pair.in, pair.out, in);
        const size_t window = static_cast<size_t>(pair.out / 50);
        // The level around the moment the sweep passes frequency f.
        auto at = [&](const std::vector<float>& out, double f) {
            const double seconds = std::log(f / 50) / std::log(top / 50) * (static_cast<double>(count) / pair.in);
            const auto centre = static_cast<size_t>(seconds * pair.out);
            if (centre < window || centre + window > out.size()) return -999.0;
            return test::db(test::rms(out, centre - window / 2, centre + window / 2) / (0.5 / std::sqrt(2.0)));
        };
        std::printf("%d -> %d Hz sweep   ours      sox\n", pair.in, pair.out);
        for (const double f : {100.0, 500.0, 1000.0, 2000.0, 3000.0, 3400.0, 3700.0, 4500.0, 6000.0, 10000.0, 20000.0}) {
            if (f > top) continue;
            std::printf("  %6.0f Hz   %7.1f dB %7.1f dB\n", f, at(mine, f), at(theirs, f));
            if (f >= 100 && f <= 2000) {
                EXPECT_NEAR(at(mine, f), 0.0, 0.5) << f;
            }
            if (pair.out == 8000 && f >= 4500) {
                EXPECT_LT(at(mine, f), -70.0) << f;
            }
        }
    }
}

}  // namespace conversion_sox_peer_test
} // namespace
} // namespace qvsoftphone
