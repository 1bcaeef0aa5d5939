#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace qvsip {

// The row and column frequency of a keypad character ('a'-'d' stand for
// 'A'-'D'); false for any other character.
bool dtmfKeyFrequencies(char key, double& lowHz, double& highHz);

// Produces DTMF key tones at 8000 Hz, one queued tone after another, each
// followed by its gap of silence.
// Thread: one at a time; takes no lock (the media session calls it under its
// send lock).
class DtmfGenerator {
public:
    // levelDb is the level of each of the two tones, dBFS.
    explicit DtmfGenerator(double levelDb);

    // Every character must be a keypad key; otherwise nothing is queued.
    bool enqueue(const std::string& digits, int durationMs, int gapMs);
    // Writes exactly n samples; returns how many leading ones are tone or gap.
    size_t render(int16_t* out, size_t n);
    bool busy() const;
    void clear();

private:
    struct Tone {
        char digit;
        int32_t toneSamples;
        int32_t gapSamples;
    };

    double amplitude_;
    std::deque<Tone> queue_;
    double rowIncrement_ = 0.0, columnIncrement_ = 0.0;
    double rowPhase_ = 0.0, columnPhase_ = 0.0;
    int32_t leftTotal_ = 0;  // tone plus gap
    int32_t leftTone_ = 0;
};

} // namespace qvsip
