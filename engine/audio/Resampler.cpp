#include "engine/audio/Resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qvsoftphone {

void Resampler::init(int inRate, int outRate, int zeroCrossings) {
    inRate_ = inRate;
    outRate_ = outRate;
    passthrough_ = inRate == outRate || inRate < 1 || outRate < 1;
    table_.clear();
    history_.clear();
    if (passthrough_) {
        step_ = 1.0;
        halfLength_ = 0;
        position_ = 0.0;
        return;
    }
    step_ = static_cast<double>(inRate) / outRate;
    // A fraction of the input Nyquist frequency: 0.92 of the lower of the two.
    const double cutoff = std::min(static_cast<double>(outRate) / inRate, 1.0) * 0.92;
    halfLength_ = static_cast<int>(std::ceil(std::max(zeroCrossings, 1) / cutoff));
    const int taps = 2 * halfLength_;
    table_.resize(kPhases * static_cast<size_t>(taps));
    const double pi = std::numbers::pi;
    std::vector<double> phaseTaps(taps);
    for (size_t p = 0; p < kPhases; ++p) {
        const double frac = static_cast<double>(p) / kPhases;
        double sum = 0.0;
        for (int k = 0; k < taps; ++k) {
            // Distance of this input sample from the output position.
            const double x = (k - halfLength_ + 1) - frac;
            const double arg = pi * x * cutoff;
            const double sinc = std::fabs(x * cutoff) < 1e-12 ? 1.0 : std::sin(arg) / arg;
            const double w = x / (halfLength_ + 1);
            const double window =
                std::fabs(w) >= 1.0 ? 0.0 : 0.42 + 0.5 * std::cos(pi * w) + 0.08 * std::cos(2 * pi * w);
            phaseTaps[k] = sinc * cutoff * window;
            sum += phaseTaps[k];
        }
        float* row = &table_[p * static_cast<size_t>(taps)];
        for (int k = 0; k < taps; ++k) row[k] = static_cast<float>(phaseTaps[k] / sum);
    }
    reset();
}

void Resampler::reset() {
    history_.assign(halfLength_ > 0 ? static_cast<size_t>(halfLength_ - 1) : 0, 0.0f);
    position_ = halfLength_ > 0 ? halfLength_ - 1 : 0;
}

double Resampler::latencyMs() const {
    return passthrough_ ? 0.0 : halfLength_ * 1000.0 / inRate_;
}

void Resampler::process(const float* in, size_t n, std::vector<float>& out) {
    if (passthrough_) {
        out.insert(out.end(), in, in + n);
        return;
    }
    history_.insert(history_.end(), in, in + n);
    const size_t taps = static_cast<size_t>(2 * halfLength_);
    for (;;) {
        auto ip = static_cast<size_t>(position_);
        size_t phase = static_cast<size_t>((position_ - static_cast<double>(ip)) * kPhases + 0.5);
        if (phase == kPhases) {
            ++ip;
            phase = 0;
        }
        // position_ never falls below halfLength - 1, so first is never negative.
        const size_t first = ip + 1 - static_cast<size_t>(halfLength_);
        if (first + taps > history_.size()) break;
        const float* x = history_.data() + first;
        const float* h = table_.data() + phase * taps;
        float y = 0.0f;
        for (size_t k = 0; k < taps; ++k) y += x[k] * h[k];
        out.push_back(y);
        position_ += step_;
    }
    // Input before the next output's first tap is no longer needed.
    const auto next = static_cast<long long>(position_) - halfLength_ + 1;
    if (next >= 1) {
        const size_t drop = std::min(static_cast<size_t>(next), history_.size());
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        position_ -= static_cast<double>(drop);
    }
}

} // namespace qvsoftphone
