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
// reports each digit when it ends. Blocks are judged whole, but how long a
// tone and a silence last is measured in sixths of a block: a lost 20 ms
// packet can fail three blocks in a row, and a 40 ms pause between two
// presses of one key may fail no more, so only the length of the silence
// tells them apart.
// Thread: one at a time; takes no lock. onDigit runs on the feeding thread
// with whatever lock the caller holds.
class DtmfDetector {
public:
    static constexpr size_t kBlockSamples = 102;
    static constexpr size_t kSubBlocks = 6;
    static constexpr size_t kSubSamples = kBlockSamples / kSubBlocks;
    // Silence this long is a pause between presses: longer than one lost
    // packet (20 ms), shorter than the shortest pause a keypad sends (40 ms).
    static constexpr int32_t kPauseSamples = 240;
    // Failing blocks that end a digit whatever fills them (another sound):
    // more than two lost packets one packet apart can fail.
    static constexpr int32_t kMostMisses = 8;
    // A press of two passing blocks counts when its tone, with the parts of
    // the blocks on either side, lasts 30 ms: 40 ms always does, 25 ms never.
    static constexpr int32_t kMinToneSamples = 240;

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
    // Samples of the block's sub-blocks that hold the current tone; of the
    // run of loud or quiet ones at a block's start or end.
    int32_t loudIn() const;
    static int32_t edgeRun(const double* subEnergy, double toneEnergy, bool atEnd, bool loudWanted);
    static int32_t toneEdge(int32_t loudRun);
    // Whether the current digit, as heard so far, is a key press.
    bool counts() const;

    DtmfDetectorConfig config_;
    float block_[kBlockSamples] = {};
    size_t fill_ = 0;
    char current_ = 0;
    int32_t hits_ = 0;
    int32_t misses_ = 0;
    // Energy of each sixth of the block just analysed, and of the one before.
    double subEnergy_[kSubBlocks] = {};
    double previousSubEnergy_[kSubBlocks] = {};
    bool previousHadDigit_ = false;
    // Of the current digit: its latest passing block's energy, the quiet
    // samples since its tone was last heard, the tone heard in its passing
    // blocks, and in the failing blocks just before its first and just after
    // its last hit.
    double toneEnergy_ = 0.0;
    int32_t quietRun_ = 0;
    int32_t longestQuiet_ = 0;
    int32_t toneSamples_ = 0;
    int32_t lead_ = 0;
    int32_t tail_ = 0;
};

} // namespace qvsip
