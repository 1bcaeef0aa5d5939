#pragma once

// When a change asked of one end (mute, hold, and back) took effect in what
// the other end played, in samples of the call: the near end captures a
// signal that carries each captured block's number, so every block the far
// end plays tells which captured block it was, or that it is silence, or that
// the far end's media session excused it as starved.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/EngineTestSupport.h"

namespace qvsoftphone::test {

using qvsip::test::kBlock;

// Each captured block's samples are +-amplitude, their signs spelling the
// block's number, its complement and a check word, which G.711 keeps.
inline AudioTap::Generator numberedBlocks(double amplitude) {
    return [level = static_cast<short>(amplitude * 32767)](uint64_t index) {
        const uint64_t number = index / kBlock;
        const size_t bit = index % kBlock;
        const uint32_t word = bit < 32   ? static_cast<uint32_t>(number)
                              : bit < 64 ? ~static_cast<uint32_t>(number)
                                         : static_cast<uint32_t>(number) ^ 0x5a5au;
        return (word >> (bit % 32) & 1) != 0 ? level : static_cast<short>(-level);
    };
}

// What one played block is.
struct PlayedBlock {
    enum Kind { Silence, Numbered, Other } kind = Other;
    uint64_t number = 0;
};

inline PlayedBlock readBlock(const std::vector<short>& played, size_t block) {
    const short* x = played.data() + block * kBlock;
    bool silent = true;
    for (size_t i = 0; i < kBlock; ++i) silent = silent && x[i] == 0;
    if (silent) return {PlayedBlock::Silence};
    // The level is whatever crossed; each sample must be near it.
    const int level = std::abs(static_cast<int>(x[0]));
    uint32_t words[3] = {};
    for (size_t i = 0; i < kBlock; ++i) {
        if (std::abs(std::abs(static_cast<int>(x[i])) - level) > level / 10 || level < 1000) return {};
        if (x[i] > 0) words[i / 32] |= 1u << (i % 32);
    }
    if (words[1] != ~words[0] || (words[2] & 0xffff) != ((words[0] ^ 0x5a5au) & 0xffff)) return {};
    return {PlayedBlock::Numbered, words[0]};
}

enum class Heard { Silence, Sound };

// Blocks the far end's session did not excuse that a change is judged on.
constexpr size_t kJudgedBlocks = 50;

// One change asked of the near end, as the two ends stood when it was asked:
// samples the near end had captured before the call that asked for it and
// once it had completed, and blocks the far end had played before it.
struct Change {
    Heard to = Heard::Silence;
    uint64_t before = 0;
    uint64_t after = 0;
    size_t fromBlock = 0;
};

// Asks for a change by calling `ask`; `after` may be moved later by the
// caller (a hold completes with its offer and answer).
inline Change askFor(Heard to, const AudioTap& nearTap, const AudioTap& farTap, const std::function<void()>& ask) {
    Change change;
    change.to = to;
    change.fromBlock = farTap.playedBlocks();
    change.before = nearTap.captured();
    ask();
    change.after = nearTap.captured();
    return change;
}

// The near end's blocks from this one on must show the change.
inline uint64_t deadlineBlock(const Change& change) {
    return change.after / kBlock + 10;  // 100 ms of media
}

// Walks the far end's blocks [change.fromBlock, toBlock): sound already on its
// way plays first, then the change shows by the near end's block
// deadlineBlock and holds in every block the far end's session did not
// excuse, kJudgedBlocks of them at least; sound is every block, in order.
// Empty when it holds, else why not.
inline std::string judgeChange(const std::vector<short>& played, const qvsip::test::ExcusedBlocks& blocks,
                               const Change& change, size_t toBlock) {
    const std::vector<bool>& excused = blocks.flags();
    std::ostringstream why;
    if (toBlock * kBlock > played.size() || toBlock > excused.size()) return "blocks not played yet";
    const uint64_t deadline = deadlineBlock(change);
    // The change may show from the block under way when it was asked for.
    const uint64_t earliest = change.before / kBlock > 0 ? change.before / kBlock - 1 : 0;
    bool changed = false;
    size_t shownAt = toBlock;  // the first block that showed the change
    size_t judged = 0;         // unexcused blocks from then on
    std::optional<uint64_t> last;  // the last numbered block heard
    size_t droppedSince = 0;       // packets never played since then
    // Excused blocks since then, and runs of them: a block excused for
    // following a starved one may still have played a captured block, and
    // so may every block around a dropped packet.
    size_t excusedSince = 0;
    size_t runsSince = 0;
    for (size_t b = change.fromBlock; b < toBlock; ++b) {
        droppedSince += blocks.dropped()[b];
        if (excused[b]) {
            ++excusedSince;
            runsSince += b + 1 == toBlock || !excused[b + 1] ? 1 : 0;
            continue;
        }
        const PlayedBlock block = readBlock(played, b);
        if (block.kind == PlayedBlock::Other) {
            why << "block " << b << " is neither silence nor a captured block; ";
        } else if (change.to == Heard::Silence) {
            if (block.kind == PlayedBlock::Silence) {
                changed = true;
            } else if (changed) {
                why << "block " << b << " plays captured block " << block.number << " after the silence began; ";
            } else if (block.number >= deadline) {
                why << "block " << b << " plays captured block " << block.number << ", "
                    << block.number - change.after / kBlock << " blocks after the mute was asked for; ";
            }
        } else if (block.kind == PlayedBlock::Numbered) {
            if (!changed) {
                // Packets the session dropped or missed (two blocks each,
                // and the excused block after them) may hide the first
                // blocks of the sound.
                if (block.number < earliest)
                    why << "block " << b << " plays captured block " << block.number << " before sound was asked for; ";
                else if (block.number > deadline + runsSince + 3 * droppedSince)
                    why << "sound starts with captured block " << block.number << ", "
                        << block.number - change.after / kBlock << " blocks after it was asked for; ";
            } else if (block.number <= *last || block.number > *last + 1 + excusedSince + 2 * droppedSince) {
                why << "block " << b << " plays captured block " << block.number << " after " << *last << "; ";
            }
            changed = true;
        } else if (changed) {
            why << "block " << b << " is silent after the sound began; ";
        }
        if (changed) {
            shownAt = std::min(shownAt, b);
            ++judged;
        }
        if (block.kind == PlayedBlock::Numbered) {
            last = block.number;
            droppedSince = 0;
            excusedSince = 0;
            runsSince = 0;
        }
        if (why.str().size() > 400) break;
    }
    if (!changed) why << "the change never showed in " << toBlock - change.fromBlock << " blocks; ";
    // A machine under load starves the far end for long stretches at times;
    // what the change is judged on is enough blocks its session did not excuse.
    else if (judged < kJudgedBlocks)
        why << "only " << judged << " blocks judged, " << qvsip::test::countExcused(excused, shownAt, toBlock)
            << " starved; ";
    return why.str();
}

// Judges a run of changes in the order asked, each over the far end's blocks
// up to the next one's asking, the last up to `endBlock`.
inline std::string judgeChanges(const AudioTap& farTap, const std::vector<Change>& changes, size_t endBlock) {
    const auto [played, excused] = farTap.record();
    std::string why;
    for (size_t i = 0; i < changes.size(); ++i) {
        const size_t to = i + 1 < changes.size() ? changes[i + 1].fromBlock : endBlock;
        const std::string one = judgeChange(played, excused, changes[i], to);
        if (!one.empty()) why += "change " + std::to_string(i) + ": " + one + "\n";
    }
    return why;
}

// A far end left with nothing to play (its call no longer current, or held
// and so sent nothing): once what was on its way has played out, it stays
// quiet for `blocks` blocks, and from the change on it played no captured
// block from the deadline on, nor anything else.
inline std::string judgeNothingAfter(const AudioTap& farTap, const Change& change, size_t blocks = 100) {
    const bool quiet = farTap.waitFor([&](const std::vector<short>& played, const qvsip::test::ExcusedBlocks&) {
        size_t still = 0;
        for (size_t b = change.fromBlock; b < played.size() / kBlock; ++b)
            still = readBlock(played, b).kind == PlayedBlock::Numbered ? 0 : still + 1;
        return still >= blocks;
    });
    const auto played = farTap.record().first;
    std::ostringstream why;
    if (!quiet) why << "never quiet for " << blocks << " blocks; ";
    for (size_t b = change.fromBlock; b < played.size() / kBlock; ++b) {
        const PlayedBlock block = readBlock(played, b);
        if (block.kind == PlayedBlock::Other) why << "block " << b << " is neither silence nor a captured block; ";
        if (block.kind == PlayedBlock::Numbered && block.number >= deadlineBlock(change))
            why << "block " << b << " plays captured block " << block.number << "; ";
        if (why.str().size() > 400) break;
    }
    return why.str();
}

// Waits (bounded) until the far end has shown the change and then held it for
// `hold` blocks its session did not excuse; false when it did not.
inline bool awaitChange(const AudioTap& farTap, const Change& change, size_t hold = kJudgedBlocks) {
    return farTap.waitFor([&](const std::vector<short>& played, const qvsip::test::ExcusedBlocks& excused) {
        const size_t toBlock = std::min(played.size() / kBlock, excused.size());
        size_t held = 0;
        for (size_t b = change.fromBlock; b < toBlock; ++b) {
            if (excused.flags()[b]) continue;
            const PlayedBlock block = readBlock(played, b);
            const bool shows = change.to == Heard::Silence ? block.kind == PlayedBlock::Silence
                                                            : block.kind == PlayedBlock::Numbered;
            held = shows ? held + 1 : (change.to == Heard::Silence ? 0 : held);
        }
        return held >= hold;
    });
}

} // namespace qvsoftphone::test
