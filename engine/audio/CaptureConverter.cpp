#include "engine/audio/CaptureConverter.h"

#include "engine/audio/SampleScaling.h"

#include <algorithm>
#include <cmath>

namespace qvsoftphone {

CaptureConverter::CaptureConverter(int deviceRate, int channels, int engineRate, size_t blockSamples,
                                   Callback callback)
    : channels_(std::max(channels, 1)),
      deviceRate_(std::max(deviceRate, 1)),
      energy_(static_cast<size_t>(channels_), 0.0),
      fadeFrames_(static_cast<size_t>(std::max(deviceRate_ / 100, 1))),
      blockSamples_(std::max<size_t>(blockSamples, 1)),
      callback_(std::move(callback)),
      block_(blockSamples_) {
    resampler_.init(deviceRate, engineRate, kZeroCrossings);
}

template <typename Sample>
void CaptureConverter::downMix(const Sample* frames, size_t count, float scale) {
    mono_.resize(count);
    const auto channels = static_cast<size_t>(channels_);
    if (channels > 1) {
        const double fade = std::exp2(-static_cast<double>(count) / (0.5 * deviceRate_));
        for (size_t c = 0; c < channels; ++c) {
            double sum = 0;
            for (size_t i = 0; i < count; ++i) {
                const double x = static_cast<double>(frames[i * channels + c]) * scale;
                sum += x * x;
            }
            energy_[c] = energy_[c] * fade + sum;
        }
        const size_t loudest = static_cast<size_t>(std::max_element(energy_.begin(), energy_.end()) - energy_.begin());
        if (energy_[loudest] > 4 * energy_[taken_]) {
            from_ = taken_;
            taken_ = loudest;
            fadeLeft_ = fadeFrames_;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const Sample* frame = frames + i * channels;
        float x = static_cast<float>(frame[taken_]);
        if (fadeLeft_ > 0) {
            const float was = static_cast<float>(fadeLeft_--) / static_cast<float>(fadeFrames_);
            x = x * (1.0f - was) + static_cast<float>(frame[from_]) * was;
        }
        mono_[i] = x * scale;
    }
    deliver();
}

void CaptureConverter::pushF32(const float* frames, size_t count) {
    downMix(frames, count, 1.0f);
}

void CaptureConverter::pushS16(const int16_t* frames, size_t count) {
    downMix(frames, count, kFromS16);
}

void CaptureConverter::pushS32(const int32_t* frames, size_t count) {
    downMix(frames, count, kFromS32);
}

void CaptureConverter::pushSilence(size_t count) {
    mono_.assign(count, 0.0f);
    deliver();
}

void CaptureConverter::deliver() {
    resampled_.clear();
    resampler_.process(mono_.data(), mono_.size(), resampled_);
    pending_.insert(pending_.end(), resampled_.begin(), resampled_.end());
    size_t delivered = 0;
    while (pending_.size() - delivered >= blockSamples_) {
        const float* x = pending_.data() + delivered;
        for (size_t i = 0; i < blockSamples_; ++i) block_[i] = toS16(x[i]);
        if (callback_) callback_(block_.data(), blockSamples_);
        delivered += blockSamples_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(delivered));
}

} // namespace qvsoftphone
