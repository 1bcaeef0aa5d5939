#pragma once

#include <cstddef>
#include <vector>

namespace qvsoftphone {

// A polyphase windowed-sinc rate converter: 256 phases of a Blackman-windowed
// sinc whose cutoff lies at 0.92 of the lower Nyquist frequency, each phase
// normalised to unit gain at 0 Hz. Output sample j sits at input time
// j * inRate / outRate; it is produced once halfLength input samples past that
// point have arrived. Equal rates (or a rate below 1) pass samples through.
// Thread: one at a time; no locks.
// Owner: the converter that holds it.
class Resampler {
public:
    // Builds the filter table; the converters pass 12 zero crossings.
    void init(int inRate, int outRate, int zeroCrossings);
    // Appends every output sample that the input so far allows.
    void process(const float* in, size_t n, std::vector<float>& out);
    // halfLength in milliseconds of input, 0 when passing through.
    double latencyMs() const;
    // Forgets the input: halfLength - 1 leading zeros again.
    void reset();

    bool passthrough() const { return passthrough_; }
    int halfLength() const { return halfLength_; }
    int taps() const { return 2 * halfLength_; }

private:
    static constexpr size_t kPhases = 256;

    int inRate_ = 0;
    int outRate_ = 0;
    bool passthrough_ = true;
    double step_ = 1.0;
    int halfLength_ = 0;
    std::vector<float> table_;    // kPhases x taps, phase-major
    std::vector<float> history_;  // input not yet consumed
    double position_ = 0.0;       // input index of the next output within history_
};

} // namespace qvsoftphone
