#pragma once

// The least-squares fit of a sine of known frequency, shared by the tests
// that measure audio.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace qvsip::test {

// The least-squares fit of a sine of a known frequency (with an offset) to
// x[from, to): its amplitude and the RMS of what is left.
struct SineFit {
    double amplitude = 0;
    double residual = 0;
    double snrDb() const { return residual > 0 ? 20 * std::log10(amplitude / std::sqrt(2.0) / residual) : 200.0; }
};

template <typename T>
SineFit fitSine(const std::vector<T>& x, size_t from, size_t to, double frequency, double rate,
                double scale = 1.0) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    // Normal equations for x ~ a cos + b sin + c.
    double m[3][4] = {};
    for (size_t i = from; i < to; ++i) {
        const double basis[3] = {std::cos(w * static_cast<double>(i)), std::sin(w * static_cast<double>(i)), 1.0};
        const double y = x[i] * scale;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * y;
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    }
    double s[3];
    for (int r = 2; r >= 0; --r) {
        double v = m[r][3];
        for (int c = r + 1; c < 3; ++c) v -= m[r][c] * s[c];
        s[r] = v / m[r][r];
    }
    SineFit fit;
    fit.amplitude = std::hypot(s[0], s[1]);
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        const double model = s[0] * std::cos(w * static_cast<double>(i)) + s[1] * std::sin(w * static_cast<double>(i)) + s[2];
        const double e = x[i] * scale - model;
        sum += e * e;
    }
    fit.residual = std::sqrt(sum / static_cast<double>(to - from));
    return fit;
}

} // namespace qvsip::test
