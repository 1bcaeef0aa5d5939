#include "media/DtmfGenerator.h"

#include "media/DtmfKeypad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qvsip {

bool dtmfKeyFrequencies(char key, double& lowHz, double& highHz) {
    if (key >= 'a' && key <= 'd') key = static_cast<char>(key - 'a' + 'A');
    for (int i = 0; i < 16; ++i)
        if (kDtmfKeys[i] == key) {
            lowHz = kDtmfRowHz[i / 4];
            highHz = kDtmfColumnHz[i % 4];
            return true;
        }
    return false;
}

DtmfGenerator::DtmfGenerator(double levelDb) : amplitude_(32767.0 * std::pow(10.0, levelDb / 20.0)) {}

bool DtmfGenerator::enqueue(const std::string& digits, int durationMs, int gapMs) {
    double low = 0.0, high = 0.0;
    for (char c : digits)
        if (!dtmfKeyFrequencies(c, low, high)) return false;
    // Clamped so that the sample counts fit their 32-bit fields.
    const int64_t tone = std::min<int64_t>(std::max(durationMs, 1), INT32_MAX / 8) * 8;
    const int64_t gap = std::min<int64_t>(std::max(gapMs, 0), INT32_MAX / 16) * 8;
    for (char c : digits) queue_.push_back({c, static_cast<int32_t>(tone), static_cast<int32_t>(gap)});
    return true;
}

size_t DtmfGenerator::render(int16_t* out, size_t n) {
    size_t produced = 0;
    for (size_t i = 0; i < n; ++i) {
        if (leftTotal_ == 0) {
            if (queue_.empty()) {
                out[i] = 0;
                continue;
            }
            const Tone tone = queue_.front();
            queue_.pop_front();
            double low = 0.0, high = 0.0;
            dtmfKeyFrequencies(tone.digit, low, high);
            rowPhase_ = columnPhase_ = 0.0;
            rowIncrement_ = 2.0 * std::numbers::pi * low / 8000.0;
            columnIncrement_ = 2.0 * std::numbers::pi * high / 8000.0;
            leftTone_ = tone.toneSamples;
            leftTotal_ = tone.toneSamples + tone.gapSamples;
        }
        if (leftTone_ > 0) {
            const double v = amplitude_ * (std::sin(columnPhase_) + std::sin(rowPhase_));
            out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
            columnPhase_ += columnIncrement_;
            rowPhase_ += rowIncrement_;
            --leftTone_;
        } else {
            out[i] = 0;
        }
        --leftTotal_;
        ++produced;
    }
    return produced;
}

bool DtmfGenerator::busy() const { return leftTotal_ > 0 || !queue_.empty(); }

void DtmfGenerator::clear() {
    queue_.clear();
    leftTotal_ = 0;
    leftTone_ = 0;
}

} // namespace qvsip
