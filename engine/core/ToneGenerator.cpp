#include "engine/core/ToneGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qvsoftphone {

namespace {

constexpr int kRate = 8000;
constexpr double kTwoPi = 2 * std::numbers::pi;

struct Tone {
    double frequency1;
    double frequency2;  // 0: a single sine
    double amplitude;   // per sine, as a fraction of full scale
    int cadence[4];     // on, off, ... in ms; 0 ends the list
};

constexpr Tone kRingback{440, 480, 0.12, {2000, 4000, 0, 0}};
constexpr Tone kRing{400, 450, 0.25, {400, 200, 400, 2000}};
constexpr Tone kCallWaiting{440, 0, 0.1, {300, 9700, 0, 0}};

const Tone* toneOf(ToneKind kind) {
    switch (kind) {
    case ToneKind::Ringback: return &kRingback;
    case ToneKind::Ring: return &kRing;
    case ToneKind::CallWaiting: return &kCallWaiting;
    default: return nullptr;
    }
}

} // namespace

void ToneGenerator::reset(ToneKind kind) {
    kind_ = kind;
    sampleIndex_ = 0;
    phase1_ = 0;
    phase2_ = 0;
}

void ToneGenerator::mix(short* pcm, size_t n) {
    const Tone* tone = toneOf(kind_);
    if (!tone) return;
    int cycleMs = 0;
    for (int part : tone->cadence) cycleMs += part;
    const uint64_t cycle = static_cast<uint64_t>(cycleMs) * kRate / 1000;
    const double step1 = kTwoPi * tone->frequency1 / kRate;
    const double step2 = kTwoPi * tone->frequency2 / kRate;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t positionMs = (sampleIndex_ % cycle) * 1000 / kRate;
        // On during the even entries of the cadence, off during the odd ones.
        bool on = false;
        uint64_t end = 0;
        for (int entry = 0; entry < 4 && tone->cadence[entry] > 0; ++entry) {
            end += static_cast<uint64_t>(tone->cadence[entry]);
            if (end > positionMs) {
                on = entry % 2 == 0;
                break;
            }
        }
        double value = 0;
        if (on) value = (std::sin(phase1_) + (tone->frequency2 > 0 ? std::sin(phase2_) : 0.0)) * tone->amplitude;
        // The oscillators run on through the pauses, so every burst continues
        // the same sine.
        phase1_ += step1;
        phase2_ += step2;
        if (phase1_ > kTwoPi) phase1_ -= kTwoPi;
        if (phase2_ > kTwoPi) phase2_ -= kTwoPi;
        const int sum = pcm[i] + static_cast<int>(std::trunc(value * 32767));
        pcm[i] = static_cast<short>(std::clamp(sum, -32768, 32767));
        ++sampleIndex_;
    }
}

} // namespace qvsoftphone
