#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsoftphone {

// The call-progress tone the playout path mixes in.
enum class ToneKind : int32_t {
    None = 0,
    Ringback = 1,
    Ring = 2,
    CallWaiting = 3,
};

// Synthesises the call-progress tones sample by sample at 8000 Hz: ringback
// (440 + 480 Hz, 2 s on, 4 s off), ring (400 + 450 Hz, 0.4 on, 0.2 off, 0.4
// on, 2 off) and the call-waiting beep (440 Hz, 0.3 s every 10 s).
// Thread: one at a time (the engine's playout path); no locks.
// Owner: the engine state.
class ToneGenerator {
public:
    // Starts `kind` at the beginning of its cadence with both phases at 0.
    void reset(ToneKind kind);
    ToneKind kind() const { return kind_; }
    uint64_t sampleIndex() const { return sampleIndex_; }

    // Adds the current tone to n samples in place, saturating at full scale;
    // nothing for None.
    void mix(short* pcm, size_t n);

private:
    ToneKind kind_ = ToneKind::None;
    uint64_t sampleIndex_ = 0;
    double phase1_ = 0;
    double phase2_ = 0;
};

} // namespace qvsoftphone
