#pragma once

// Judging what a playout delivered in media time, 10 ms block by block: the
// media session's own counts tell a starved block (nothing received to play,
// or a missing packet concealed) and audio it dropped from silence or damage
// the code made, and a tone is judged as one unbroken sine over every run of
// blocks the session did not excuse.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "media/MediaSession.h"
#include "media/tests/SineFit.h"

namespace qvsip::test {

constexpr size_t kBlock = 80;  // 10 ms at 8000 Hz

// Which played blocks the session excuses, from its counts read right after
// each block was played. A concealed packet is counted when it is queued and
// may play on into the next block, so the block after a starved one is
// excused too.
class ExcusedBlocks {
public:
    // `session` tells one media session from the next (the current call may
    // change); a block played without one is excused.
    void add(const void* session, const PlayoutCounts& counts) {
        const bool same = session != nullptr && session == session_;
        const uint64_t dropped = same ? counts.droppedPackets - counts_.droppedPackets : 0;
        const bool trouble = !same || counts.starvedSamples != counts_.starvedSamples || dropped != 0;
        flags_.push_back(trouble || previousTrouble_);
        dropped_.push_back(static_cast<uint32_t>(dropped));
        previousTrouble_ = trouble;
        session_ = session;
        counts_ = counts;
    }
    const std::vector<bool>& flags() const { return flags_; }
    // Packets the session dropped or found missing while playing each block:
    // their audio never plays.
    const std::vector<uint32_t>& dropped() const { return dropped_; }
    size_t size() const { return flags_.size(); }

private:
    std::vector<bool> flags_;
    std::vector<uint32_t> dropped_;
    const void* session_ = nullptr;
    PlayoutCounts counts_;
    bool previousTrouble_ = false;
};

inline size_t countExcused(const std::vector<bool>& excused, size_t fromBlock, size_t toBlock) {
    size_t n = 0;
    for (size_t b = fromBlock; b < toBlock && b < excused.size(); ++b) n += excused[b] ? 1 : 0;
    return n;
}

// Blocks a stretch of tone must have that the session did not excuse: a
// loaded machine starves playout for long stretches at times, so a test
// plays on until it has them rather than judge a share.
constexpr size_t kJudgedToneBlocks = 200;

// A sine of known frequency fitted to x[from, to), samples scaled to full
// scale 1.
inline SineFit fitTone(const std::vector<int16_t>& x, size_t from, size_t to, double frequency) {
    return fitSine(x, from, to, frequency, 8000, 1.0 / 32768);
}

// Judges blocks [fromBlock, toBlock) of what was played as a sine of
// `frequency` at `amplitude` (of full scale): every block the session did not
// excuse carries it at its level, and each run of such blocks is one unbroken
// sine (a lost, repeated or silenced sample breaks its phase), in at least
// kJudgedToneBlocks blocks. Empty when it holds, else what was wrong.
inline std::string judgeTone(const std::vector<int16_t>& played, const std::vector<bool>& excused, size_t fromBlock,
                             size_t toBlock, double frequency, double amplitude, double toleranceDb = 1.0,
                             double minSnrDb = 30) {
    std::ostringstream why;
    if (toBlock * kBlock > played.size() || toBlock > excused.size() || fromBlock >= toBlock) {
        why << "only " << played.size() / kBlock << " blocks played, " << toBlock << " wanted";
        return why.str();
    }
    const size_t starved = countExcused(excused, fromBlock, toBlock);
    if (toBlock - fromBlock - starved < kJudgedToneBlocks)
        why << "only " << toBlock - fromBlock - starved << " blocks judged, " << starved << " starved; ";
    auto level = [&](double a) { return 20 * std::log10(std::max(a, 1e-9) / amplitude); };
    size_t runStart = fromBlock;
    for (size_t b = fromBlock; b <= toBlock; ++b) {
        if (b < toBlock && !excused[b]) {
            const SineFit block = fitTone(played, b * kBlock, (b + 1) * kBlock, frequency);
            if (std::abs(level(block.amplitude)) > toleranceDb || block.snrDb() < minSnrDb) {
                why << "block " << b << ": " << level(block.amplitude) << " dB, SNR " << block.snrDb() << " dB; ";
                if (why.str().size() > 400) return why.str();
            }
            continue;
        }
        if (b > runStart) {
            const SineFit run = fitTone(played, runStart * kBlock, b * kBlock, frequency);
            if (std::abs(level(run.amplitude)) > toleranceDb || run.snrDb() < minSnrDb) {
                why << "blocks " << runStart << ".." << b << " not one sine: " << level(run.amplitude)
                    << " dB, SNR " << run.snrDb() << " dB; ";
                if (why.str().size() > 400) return why.str();
            }
        }
        runStart = b + 1;
    }
    return why.str();
}

} // namespace qvsip::test
