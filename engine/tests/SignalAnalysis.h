#pragma once

// Measuring converted audio: sines, their amplitude and what is left beside
// them. Shared by the conversion tests, the comparison against sox and the
// benchmarks.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "media/tests/SineFit.h"

namespace qvsoftphone::test {

inline std::vector<float> sine(double frequency, double rate, size_t count, double amplitude = 0.5) {
    std::vector<float> x(count);
    const double w = 2 * std::numbers::pi * frequency / rate;
    for (size_t i = 0; i < count; ++i) x[i] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(i)));
    return x;
}

// A sweep whose frequency rises exponentially from f0 to f1 over the count.
inline std::vector<float> sweep(double f0, double f1, double rate, size_t count, double amplitude = 0.5) {
    std::vector<float> x(count);
    const double duration = static_cast<double>(count) / rate;
    const double k = std::log(f1 / f0) / duration;
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * f0 * (std::exp(k * t) - 1) / k));
    }
    return x;
}

// The instantaneous frequency of that sweep at sample i of the input.
inline double sweepFrequency(double f0, double f1, double rate, size_t count, double i) {
    const double duration = static_cast<double>(count) / rate;
    return f0 * std::exp(std::log(f1 / f0) * (i / rate) / duration);
}

template <typename T>
double rms(const std::vector<T>& x, size_t from, size_t to, double scale = 1.0) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += (x[i] * scale) * (x[i] * scale);
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

using qvsip::test::fitSine;
using qvsip::test::SineFit;

inline double db(double ratio) {
    return 20 * std::log10(ratio);
}

} // namespace qvsoftphone::test
