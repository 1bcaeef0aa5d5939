#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qvsip {

struct DtmfDetectorConfig {
    double minLevelDb = -36.0;     // weakest tone accepted, dBFS
    double reverseTwistDb = 8.0;   // most the row tone may exceed the column tone
    double normalTwistDb = 4.0;    // most the column tone may exceed the row tone
    double relativePeakDb = 8.0;   // least margin of each group's peak over the rest of its group
    double minEnergyRatio = 0.5;   // least share of the block energy in the two tones
    int32_t hitsToAccept = 3;      // blocks with the same digit before it counts
    int32_t gapsToEnd = 2;         // consecutive blocks without a digit that end it
};

// The Goertzel power of one frequency over n samples at 8000 Hz.
double goertzelPower(const float* samples, size_t n, double frequencyHz);

// Finds DTMF key presses in 8000 Hz audio, in blocks of 102 samples, and
// reports each digit when it ends.
// Thread: one at a time; takes no lock. onDigit runs on the feeding thread
// with whatever lock the caller holds.
class DtmfDetector {
public:
    static constexpr size_t kBlockSamples = 102;

    DtmfDetector();
    explicit DtmfDetector(const DtmfDetectorConfig& config);

    void feed(const int16_t* samples, size_t n);
    void reset();
    // Ends the current digit as if enough silent blocks had arrived.
    int flush();

    std::function<void(char digit, int durationMs)> onDigit;

private:
    char analyseBlock() const;
    void debounce(char digit);
    void endCurrent();

    DtmfDetectorConfig config_;
    float block_[kBlockSamples] = {};
    size_t fill_ = 0;
    char current_ = 0;
    int32_t hits_ = 0;
    int32_t misses_ = 0;
};

} // namespace qvsip
