#pragma once

#include "engine/audio/Resampler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qvsoftphone {

// Fills device frames (interleaved, any channel count, 32-bit float or
// 16/32-bit integer) from the engine's mono 16-bit blocks: it asks the
// callback for as many blocks as the request needs, converts the rate and
// copies the mono value into the voice channels of each frame (every channel
// when none are given); the other channels play silence.
// Thread: the render stream's thread only; no locks.
// Owner: the render stream; the callback runs inside the pull calls.
class PlayoutConverter {
public:
    using Callback = std::function<void(short*, size_t)>;

    PlayoutConverter(int deviceRate, int channels, int engineRate, size_t blockSamples, Callback callback,
                     std::vector<bool> voiceChannels = {});

    void pullF32(float* frames, size_t count);
    void pullS16(int16_t* frames, size_t count);
    void pullS32(int32_t* frames, size_t count);

    double latencyMs() const { return resampler_.latencyMs(); }

private:
    // Makes at least n device-rate samples available from readPosition_.
    void fill(size_t n);
    template <typename Sample, typename Convert>
    void spread(Sample* frames, size_t count, Convert convert);

    int channels_;
    std::vector<bool> voice_;  // one flag per channel
    size_t blockSamples_;
    Resampler resampler_;
    Callback callback_;
    std::vector<short> block_;
    std::vector<float> floatBlock_;
    std::vector<float> output_;
    size_t readPosition_ = 0;
};

} // namespace qvsoftphone
