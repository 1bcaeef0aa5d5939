#include "media/DtmfDetector.h"

#include "media/DtmfKeypad.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace qvsip {

namespace {

double dbToPower(double db) { return std::pow(10.0, db / 10.0); }

} // namespace

double goertzelPower(const float* samples, size_t n, double frequencyHz) {
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequencyHz / 8000.0);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

DtmfDetector::DtmfDetector() = default;

DtmfDetector::DtmfDetector(const DtmfDetectorConfig& config) : config_(config) {}

void DtmfDetector::feed(const int16_t* samples, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        block_[fill_++] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
        if (fill_ == kBlockSamples) {
            fill_ = 0;
            std::copy(std::begin(subEnergy_), std::end(subEnergy_), std::begin(previousSubEnergy_));
            for (size_t sub = 0; sub < kSubBlocks; ++sub) {
                double energy = 0.0;
                for (size_t k = sub * kSubSamples; k < (sub + 1) * kSubSamples; ++k)
                    energy += static_cast<double>(block_[k]) * block_[k];
                subEnergy_[sub] = energy;
            }
            const char digit = analyseBlock();
            debounce(digit);
            previousHadDigit_ = digit != 0;
        }
    }
}

char DtmfDetector::analyseBlock() const {
    double rows[4], columns[4];
    for (int i = 0; i < 4; ++i) {
        rows[i] = goertzelPower(block_, kBlockSamples, kDtmfRowHz[i]);
        columns[i] = goertzelPower(block_, kBlockSamples, kDtmfColumnHz[i]);
    }
    double energy = 0.0;
    for (float s : block_) energy += static_cast<double>(s) * s;

    int row = 0, column = 0;
    for (int i = 1; i < 4; ++i) {
        if (rows[i] > rows[row]) row = i;
        if (columns[i] > columns[column]) column = i;
    }
    const double rowPower = rows[row], columnPower = columns[column];

    // A sine of amplitude a gives a Goertzel magnitude of a * N / 2.
    const double threshold = std::pow(10.0, config_.minLevelDb / 20.0) * kBlockSamples * 0.5;
    if (threshold * threshold > rowPower || threshold * threshold > columnPower) return 0;

    if (columnPower > rowPower) {
        if (columnPower > dbToPower(config_.normalTwistDb) * rowPower) return 0;
    } else if (rowPower > dbToPower(config_.reverseTwistDb) * columnPower) {
        return 0;
    }

    const double peak = dbToPower(config_.relativePeakDb);
    for (int i = 0; i < 4; ++i) {
        if (i != row && peak * rows[i] > rowPower) return 0;
        if (i != column && peak * columns[i] > columnPower) return 0;
    }

    // For a pure tone the Goertzel power over the block is N / 2 = 51 times its energy.
    if (energy <= 0.0 || config_.minEnergyRatio * (kBlockSamples / 2) * energy > rowPower + columnPower) return 0;

    return kDtmfKeys[row * 4 + column];
}

namespace {

// A sixth of a block holding a quarter of the tone's energy or more holds the tone.
bool loud(const double* subEnergy, size_t sub, double toneEnergy) {
    return subEnergy[sub] * DtmfDetector::kSubBlocks * 4.0 >= toneEnergy;
}

} // namespace

int32_t DtmfDetector::loudIn() const {
    int32_t samples = 0;
    for (size_t sub = 0; sub < kSubBlocks; ++sub)
        if (loud(subEnergy_, sub, toneEnergy_)) samples += kSubSamples;
    return samples;
}

// A loud edge of a failing block is the tone's start or end only where silence
// borders it inside the block; a block loud throughout holds another sound.
int32_t DtmfDetector::toneEdge(int32_t loudRun) {
    return loudRun < static_cast<int32_t>(kBlockSamples) ? loudRun : 0;
}

int32_t DtmfDetector::edgeRun(const double* subEnergy, double toneEnergy, bool atEnd, bool loudWanted) {
    int32_t samples = 0;
    for (size_t i = 0; i < kSubBlocks; ++i) {
        const size_t sub = atEnd ? kSubBlocks - 1 - i : i;
        if (loud(subEnergy, sub, toneEnergy) != loudWanted) break;
        samples += kSubSamples;
    }
    return samples;
}

void DtmfDetector::debounce(char digit) {
    double energy = 0.0;
    for (double e : subEnergy_) energy += e;
    if (current_ != 0) {
        // The silence since the tone was last heard, up to this block's first
        // sound; the tone back fainter (it faded) is no silence.
        const double level = digit == current_ ? std::min(toneEnergy_, energy) : toneEnergy_;
        const int32_t quietStart = edgeRun(subEnergy_, level, false, false);
        longestQuiet_ = std::max(longestQuiet_, quietRun_ + quietStart);
        const bool allQuiet = quietStart == static_cast<int32_t>(kBlockSamples);
        quietRun_ = allQuiet ? quietRun_ + quietStart : edgeRun(subEnergy_, level, true, false);
    }
    // The same tone back after a pause is the next press of the same key; a
    // gap is bridged only for a tone that counted before it, so that bursts
    // of a digit in speech or music never add up to one.
    const bool bridging = misses_ >= config_.gapsToEnd;
    if (current_ != 0 && digit == current_ && (misses_ == 0 || longestQuiet_ < kPauseSamples) &&
        (!bridging || counts())) {
        ++hits_;
        misses_ = 0;
        tail_ = 0;
        longestQuiet_ = 0;
        // Silence is measured against the tone as last heard, which may fade.
        toneEnergy_ = energy;
        toneSamples_ += loudIn();
        quietRun_ = edgeRun(subEnergy_, toneEnergy_, true, false);
        return;
    }
    if (current_ != 0 && digit == 0) {
        ++misses_;
        if (misses_ == 1) tail_ = toneEdge(edgeRun(subEnergy_, toneEnergy_, false, true));
        if (misses_ < config_.gapsToEnd) return;
        // Too short a silence is a lost packet inside the press.
        if (longestQuiet_ < kPauseSamples && misses_ < kMostMisses) return;
    }
    if (current_ != 0) endCurrent();
    if (digit != 0) {
        current_ = digit;
        hits_ = 1;
        misses_ = 0;
        toneEnergy_ = energy;
        toneSamples_ = loudIn();
        quietRun_ = edgeRun(subEnergy_, toneEnergy_, true, false);
        longestQuiet_ = 0;
        // The tone's start in the block before, unless another digit filled it.
        lead_ = previousHadDigit_ ? 0 : toneEdge(edgeRun(previousSubEnergy_, energy, true, true));
        tail_ = 0;
    }
}

bool DtmfDetector::counts() const {
    return hits_ >= config_.hitsToAccept || (hits_ >= 2 && lead_ + toneSamples_ + tail_ >= kMinToneSamples);
}

void DtmfDetector::endCurrent() {
    const char digit = current_;
    const int32_t hits = hits_;
    const bool accepted = counts();
    current_ = 0;
    hits_ = 0;
    misses_ = 0;
    if (accepted && onDigit) onDigit(digit, static_cast<int>(static_cast<int64_t>(hits) * 102000 / 8000));
}

void DtmfDetector::reset() {
    fill_ = 0;
    current_ = 0;
    hits_ = 0;
    misses_ = 0;
    std::fill(std::begin(subEnergy_), std::end(subEnergy_), 0.0);
    previousHadDigit_ = false;
}

int DtmfDetector::flush() {
    if (current_ != 0) endCurrent();
    return config_.gapsToEnd;
}

} // namespace qvsip
