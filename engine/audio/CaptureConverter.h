#pragma once

#include "engine/audio/Resampler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qvsoftphone {

// Turns captured device frames (interleaved, any channel count, 32-bit float
// or 16/32-bit integer) into the engine's mono 16-bit blocks: the loudest
// channel is taken, the rate converted, and every complete block handed to
// the callback; a remainder waits for the next push. Averaging would lose
// 6 dB of a microphone on one channel of a stereo endpoint and cancel
// channels in opposite phase; copies lose nothing either way.
// Thread: the capture stream's thread only; no locks.
// Owner: the capture stream; the callback runs inside the push calls.
class CaptureConverter {
public:
    using Callback = std::function<void(const short*, size_t)>;

    CaptureConverter(int deviceRate, int channels, int engineRate, size_t blockSamples, Callback callback);

    void pushF32(const float* frames, size_t count);
    void pushS16(const int16_t* frames, size_t count);
    // Also 24-bit samples in 32-bit containers, which are left-justified.
    void pushS32(const int32_t* frames, size_t count);
    void pushSilence(size_t count);

    double latencyMs() const { return resampler_.latencyMs(); }

private:
    template <typename Sample>
    void downMix(const Sample* frames, size_t count, float scale);
    void deliver();

    int channels_;
    int deviceRate_;
    // Each channel's energy, fading with a half-life of half a second, and
    // the channel taken; another is taken once it is 6 dB louder, so that
    // channels of one level never take turns.
    std::vector<double> energy_;
    size_t taken_ = 0;
    // A change of channel fades across over 10 ms: two microphones' waveforms
    // differ, and a step from one to the other would click.
    size_t fadeFrames_;
    size_t from_ = 0;
    size_t fadeLeft_ = 0;
    size_t blockSamples_;
    Resampler resampler_;
    Callback callback_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::vector<float> pending_;
    std::vector<short> block_;
};

} // namespace qvsoftphone
