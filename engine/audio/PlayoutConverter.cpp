#include "engine/audio/PlayoutConverter.h"

#include "engine/audio/SampleScaling.h"

#include <algorithm>
#include <utility>

namespace qvsoftphone {

PlayoutConverter::PlayoutConverter(int deviceRate, int channels, int engineRate, size_t blockSamples,
                                   Callback callback, std::vector<bool> voiceChannels)
    : channels_(std::max(channels, 1)),
      voice_(std::move(voiceChannels)),
      blockSamples_(std::max<size_t>(blockSamples, 1)),
      callback_(std::move(callback)),
      block_(blockSamples_),
      floatBlock_(blockSamples_) {
    resampler_.init(engineRate, deviceRate, kZeroCrossings);
    if (voice_.empty()) voice_.assign(static_cast<size_t>(channels_), true);
    voice_.resize(static_cast<size_t>(channels_), false);
}

void PlayoutConverter::fill(size_t n) {
    while (output_.size() - readPosition_ < n) {
        if (callback_)
            callback_(block_.data(), blockSamples_);
        else
            std::fill(block_.begin(), block_.end(), short{0});
        for (size_t i = 0; i < blockSamples_; ++i) floatBlock_[i] = static_cast<float>(block_[i]) * kFromS16;
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(readPosition_));
        readPosition_ = 0;
        resampler_.process(floatBlock_.data(), blockSamples_, output_);
    }
}

template <typename Sample, typename Convert>
void PlayoutConverter::spread(Sample* frames, size_t count, Convert convert) {
    fill(count);
    const auto channels = static_cast<size_t>(channels_);
    const float* x = output_.data() + readPosition_;
    for (size_t i = 0; i < count; ++i) {
        const Sample value = convert(x[i]);
        Sample* frame = frames + i * channels;
        for (size_t c = 0; c < channels; ++c) frame[c] = voice_[c] ? value : Sample{0};
    }
    readPosition_ += count;
}

void PlayoutConverter::pullF32(float* frames, size_t count) {
    spread(frames, count, [](float x) { return x; });
}

void PlayoutConverter::pullS16(int16_t* frames, size_t count) {
    spread(frames, count, [](float x) { return static_cast<int16_t>(toS16(x)); });
}

void PlayoutConverter::pullS32(int32_t* frames, size_t count) {
    spread(frames, count, [](float x) { return toS32(x); });
}

} // namespace qvsoftphone
